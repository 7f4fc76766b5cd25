// zel-gateway audit verify and audit export: the audit trail's chain,
// sealed first (as serve does now and then), checked from its first event,
// and written out for a SIEM with every link.

#include <CLI/CLI.hpp>
#include <memory>

#include "base/crypto.h"
#include "base/strings.h"
#include "json/writer.h"
#include "server/cmd/commands.h"
#include "server/cmd/state.h"
#include "server/store/audit_chain.h"

namespace zel::server::cmd {
namespace {

// The canonical writer leaves U+0080..U+009F raw, and a terminal may take
// them as control characters: written escaped, the line means the same.
std::string escapeC1(std::string line) {
  // Only two shapes are rewritten; other bytes, including the rest of multi-byte UTF-8, pass
  // through unchanged.
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    // Zero stands in for the byte after the last one, so a trailing 0xc2 falls outside the range
    // below and is copied as it is.
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += Sprintf("\\u%04x", next);
      ++i;
    } else if (c == 0x7f) {
      out += "\\u007f";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The value is serialized before anything is printed, so a value that cannot be written returns
// its error and leaves no partial line.
Result<void> printLine(const json::Value& v, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto line, json::Write(v));
  std::fprintf(out, "%s\n", escapeC1(std::move(line)).c_str());
  return {};
}

// The signer holds a reference to the key, not a copy: the key must outlive it, which is why both
// callers keep the two as locals, key first.
store::ChainSigner chainSignerOf(const keys::AnswerSigner& key) {
  return {key.SignerID(), [&key](std::string_view text) { return key.Key().Sign(text); }};
}

Result<store::ChainVerifier> chainVerifierOf(const keys::AnswerSigner& key) {
  ZEL_TRY_ASSIGN(auto v, protocol::NewVerifier(key.KeyType(), key.PublicKey()));
  // The verifier and the ID are captured by value, so unlike the signer above this function object
  // does not refer back to the key.
  return store::ChainVerifier([v, id = key.SignerID()](std::string_view text, std::span<const std::uint8_t> sig,
                                                       std::string_view signer) {
    const auto digest =
        crypto::Sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The ID is compared first: a signature made under any other signer ID is refused without
    // being checked against this key.
    return signer == id && v.Verify(digest, sig);
  });
}

// Only the signer's address is stored, so the signer has to stay alive while the options are in
// use.
store::SealOptions chainSealOptions(const config::Config& cfg, const store::ChainSigner* signer) {
  return {.checkpoint_every = cfg.audit.checkpoint_every,
          .checkpoint_interval = cfg.audit.checkpoint_interval,
          .signer = signer};
}

}  // namespace

// Not a read-only command: it seals before it checks, so it needs the signing key and can write to
// the store. A failure up to the end of the check returns before any verdict is printed.
Result<void> runAuditVerify(const std::string& state, bool as_json, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto&& key, LoadSigningKey(st->paths));
  const store::ChainSigner signer = chainSignerOf(key);
  ZEL_TRY_ASSIGN(auto sealed, store::SealAudit(*st->store, chainSealOptions(st->config, &signer)));
  (void)sealed;
  ZEL_TRY_ASSIGN(auto verify, chainVerifierOf(key));
  ZEL_TRY_ASSIGN(auto v, store::VerifyAudit(*st->store, verify));
  if (as_json) {
    // Numbers are stored as doubles, which are exact for integers up to 2^53.
    json::Object o{{"intact", !v.finding},
                   {"events", static_cast<double>(v.events)},
                   {"sealed_id", static_cast<double>(v.sealed_id)},
                   {"checkpoints", static_cast<double>(v.checkpoints)}};
    // The "finding" member exists only when the trail is broken; an intact trail has no such key
    // rather than a null one.
    if (v.finding) {
      o["finding"] = json::Object{
          {"id", static_cast<double>(v.finding->id)}, {"kind", v.finding->kind}, {"text", v.finding->text}};
    }
    ZEL_TRY(printLine(json::Value(std::move(o)), out));
  } else if (!v.finding) {
    std::fprintf(out, "The audit trail is intact: %lld events, sealed to id %lld, %lld checkpoints.\n",
                 static_cast<long long>(v.events), static_cast<long long>(v.sealed_id),
                 static_cast<long long>(v.checkpoints));
  } else {
    std::fprintf(out, "The audit trail is broken at id %lld: %s (%s).\n", static_cast<long long>(v.finding->id),
                 v.finding->kind.c_str(), v.finding->text.c_str());
  }
  // A break is printed as a verdict and also returned as an error, in both output forms, so a
  // script can rely on the command's failure without parsing the output.
  if (v.finding) {
    return Fail(
        Errorf("audit trail broken at id %lld: %s", static_cast<long long>(v.finding->id), v.finding->kind.c_str()));
  }
  return {};
}

// Seals with the same options as verify, then hands each exported object to printLine as it comes.
// Lines already printed stay in the output if a later one fails.
Result<void> runAuditExport(const std::string& state, std::int64_t since, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto&& key, LoadSigningKey(st->paths));
  const store::ChainSigner signer = chainSignerOf(key);
  ZEL_TRY_ASSIGN(auto sealed, store::SealAudit(*st->store, chainSealOptions(st->config, &signer)));
  (void)sealed;
  return store::ExportAudit(
      *st->store, since, [&](const json::Object& line) -> Result<void> { return printLine(json::Value(line), out); });
}

void addAuditChainCommands(CLI::App& audit, std::string& state, Result<void>& result, std::FILE* out) {
  // Owned by the parser, which outlives the callbacks.
  struct Flags {
    bool as_json = false, jsonl = false;
    // Without --since the export asks for events from ID 1 on; the check on the option turns away
    // 0 and negative IDs while parsing.
    std::int64_t since = 1;
  };
  auto f = std::make_shared<Flags>();
  auto* verify = audit.add_subcommand(
      "verify",
      "Seal the audit trail, then check every event's link and every checkpoint's signature; exit 1 "
      "naming the first break (edited, deleted, inserted, truncated, signature, rewritten)");
  verify->add_option("--state", state, "State directory")->capture_default_str();
  verify->add_flag("--json", f->as_json, "The verdict as one JSON object");
  // The callback holds references to the caller's state and result, so both must live until
  // parsing is over. An error is left in result, not thrown.
  verify->callback([&state, &result, out, f] { result = runAuditVerify(state, f->as_json, out); });
  auto* exp = audit.add_subcommand(
      "export",
      "Seal the audit trail, then write it as JSON lines for a SIEM: every stored column, \"link\" and "
      "\"prev\", and the signed checkpoints");
  exp->add_option("--state", state, "State directory")->capture_default_str();
  // Being required, the flag makes a plain "audit export" a parse error.
  exp->add_flag("--jsonl", f->jsonl, "JSON lines (the only form)")->required();
  exp->add_option("--since", f->since, "From this event ID on")->check(CLI::PositiveNumber);
  exp->callback([&state, &result, out, f] { result = runAuditExport(state, f->since, out); });
}

}  // namespace zel::server::cmd
