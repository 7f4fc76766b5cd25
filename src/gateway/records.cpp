/*
 * Answers each decode and From function with the same failure, without looking at the argument,
 * and each encode function with an empty string. A caller gets no record from here and must test
 * the Result before using it, while an encoder's plain string carries no error to test.
 */
#include "gateway/records.h"

namespace zel::gateway {

namespace {
Error NotYet() { return Error::New("not implemented"); }
}  // namespace

Result<gatewayIdentity> decodeGatewayIdentity(std::string_view) { return Fail(NotYet()); }
Result<errorBody> decodeErrorBody(std::string_view) { return Fail(NotYet()); }
Result<serverList> decodeServerList(std::string_view) { return Fail(NotYet()); }
Result<minVersionBody> decodeMinVersionBody(std::string_view) { return Fail(NotYet()); }
Result<gatewayIdentity> gatewayIdentityFrom(const json::Value&) { return Fail(NotYet()); }
Result<errorBody> errorBodyFrom(const json::Value&) { return Fail(NotYet()); }
Result<serverList> serverListFrom(const json::Value&) { return Fail(NotYet()); }
Result<minVersionBody> minVersionBodyFrom(const json::Value&) { return Fail(NotYet()); }
std::string encodeGatewayIdentity(const gatewayIdentity&) { return {}; }
std::string encodeErrorBody(const errorBody&) { return {}; }
std::string encodeServerList(const serverList&) { return {}; }
std::string encodeMinVersionBody(const minVersionBody&) { return {}; }

}  // namespace zel::gateway
