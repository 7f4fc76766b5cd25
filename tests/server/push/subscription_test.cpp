/*
 * Pins down which endpoints and keys make a usable subscription. EndpointOrigin reduces a URL to
 * scheme, host and any port that is not the default; ParseSubscription checks the endpoint and
 * decodes the browser's two keys. The tables pair inputs with the origin expected, or with a
 * refusal, whose text must not give away the endpoint.
 */
#include "server/push/subscription.h"

#include <gtest/gtest.h>

#include "server/push/base64url.h"
#include "server/push/p256.h"

namespace zel::server::push {
namespace {

TEST(EndpointOrigin, IsTheAudienceAndAllThatLogsShow) {
  struct Case {
    const char* endpoint;
    const char* origin;  // null: refused
  };
  // The host is lowercased and 443 dropped for https, while 8443 stays. An uppercase scheme is
  // refused, not normalised. Plain http passes for loopback hosts, and a name that merely begins
  // with 127. is not one.
  const Case cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc:def", "https://fcm.googleapis.com"},
      {"https://Push.Example.NET:443/p?x=1", "https://push.example.net"},
      {"https://push.example.net:8443/p", "https://push.example.net:8443"},
      {"https://push.example.net", "https://push.example.net"},
      {"https://[2001:db8::1]:444/x", "https://[2001:db8::1]:444"},
      {"http://127.0.0.1:8090/notify/x", "http://127.0.0.1:8090"},
      {"http://localhost:8090/notify/x", "http://localhost:8090"},
      {"http://[::1]/x", "http://[::1]"},
      // Plain http leaves this machine: the JWT and the metadata would be seen.
      {"http://push.example.net/x", nullptr},
      {"http://127.attacker.example/x", nullptr},
      {"ftp://push.example.net/x", nullptr},
      {"HTTPS://push.example.net/x", nullptr},
      {"push.example.net/x", nullptr},
      {"https://user:pw@push.example.net/x", nullptr},
      {"https://push.example.net/x#frag", nullptr},
      {"https://push.example.net/a b", nullptr},
      {"https://push.example.net/\x01", nullptr},
      {"https:///x", nullptr},
      {"https://push.example.net:/x", nullptr},
      {"https://push.example.net:0/x", nullptr},
      {"https://push.example.net:65536/x", nullptr},
      {"https://push.example.net:44a/x", nullptr},
      {"https://[::1/x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto o = EndpointOrigin(c.endpoint);
    if (c.origin == nullptr) {
      // The message is evaluated only if the check fails, which is when o holds a value to print.
      EXPECT_FALSE(o) << *o;
    } else {
      ASSERT_TRUE(o) << o.error().Text();
      EXPECT_EQ(*o, c.origin);
    }
  }
  // Well formed but too long: the 25-character prefix puts it that far over the limit.
  EXPECT_FALSE(EndpointOrigin("https://push.example.net/" + std::string(kMaxEndpointSize, 'a')));
}

TEST(ParseSubscription, ChecksTheKeysAndNeverNamesTheEndpoint) {
  auto ua = generateP256();
  ASSERT_TRUE(ua);
  const std::string p256dh = base64url(*publicPoint(*ua));
  const std::string auth = base64url(Bytes(16, 9));
  const std::string endpoint = "https://push.example.net/secret-token-123";

  auto s = ParseSubscription(endpoint, p256dh, auth);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->endpoint, endpoint);
  EXPECT_EQ(s->p256dh, *publicPoint(*ua));
  EXPECT_EQ(s->auth[0], 9);

  Bytes off_curve = *publicPoint(*ua);
  // Still 65 bytes with the right prefix, so only the curve equation can rule it out.
  off_curve[64] ^= 1;
  struct Case {
    const char* name;
    std::string endpoint, p256dh, auth;
  };
  // A 65-byte point encodes to 87 characters, so one = is exactly the padding standard base64
  // would add, and it is refused all the same. The auth secrets of 15 and 17 bytes sit on either
  // side of the required 16.
  const Case cases[] = {
      {"plain http elsewhere", "http://push.example.net/secret-token-123", p256dh, auth},
      {"padded key", endpoint, p256dh + "=", auth},
      {"standard alphabet", endpoint, p256dh.substr(0, 10) + "+" + p256dh.substr(11), auth},
      {"point off the curve", endpoint, base64url(off_curve), auth},
      {"short auth", endpoint, p256dh, base64url(Bytes(15, 9))},
      {"long auth", endpoint, p256dh, base64url(Bytes(17, 9))},
      {"not base64url", endpoint, p256dh, "!!!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSubscription(c.endpoint, c.p256dh, c.auth);
    ASSERT_FALSE(r);
    // The endpoints in the table all contain this text, so even the errors about keys are searched
    // for it.
    EXPECT_EQ(r.error().Text().find("secret-token"), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace zel::server::push
