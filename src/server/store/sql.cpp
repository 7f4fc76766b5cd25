/*
 * Translates portable SQL into one engine's form in a single pass that copies quoted text
 * unchanged, numbers the parameters from 1 and replaces the type words.
 */
#include "server/store/sql.h"

namespace zel::server::store {

std::string Numbered(const Dialect& d, std::string_view portable) {
  struct Word {
    std::string_view token, Dialect::*word;
  };
  static constexpr Word kWords[] = {{"{blob}", &Dialect::blob},
                                    {"{int}", &Dialect::integer},
                                    {"{key}", &Dialect::key_text},
                                    {"{id}", &Dialect::assigned_id},
                                    {"{ordered}", &Dialect::key_ordered}};
  std::string out;
  out.reserve(portable.size() + 16);
  int n = 0;
  char quote = 0;
  for (std::size_t i = 0; i < portable.size(); ++i) {
    const char ch = portable[i];
    if (quote != 0) {
      // A doubled quote closes and reopens at once, so the question mark in 'it''s ?' stays text.
      if (ch == quote) quote = 0;
      out += ch;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
    } else if (ch == '?') {
      out += d.placeholder;
      out += std::to_string(++n);
    } else if (ch == '{') {
      const Word* w = nullptr;
      for (const Word& k : kWords) {
        if (portable.substr(i).starts_with(k.token)) w = &k;
      }
      if (w == nullptr) {
        out += ch;
        continue;
      }
      out += d.*(w->word);
      // One less than the word's length, as the loop adds the last step: {int} at 10 moves i to
      // 14, then 15.
      i += w->token.size() - 1;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace zel::server::store
