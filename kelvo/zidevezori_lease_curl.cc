#include "kelvo/zidevezori_lease_curl.h"

#include "kelvo/gateway_util.h"
#include "kelvo/json_document_write.h"
#include "kelvo/util/string.h"

namespace {

std::string MakeMember(const std::string &key, const std::string &value) {
  return "\"" + key + "\" : \"" + JsonStringGenerator::Escape(value) + "\"";
}

}  // anonymous namespace

std::string MakeAcquireRequestBody(const std::string &lease_path,
                                   const std::string &hostname) {
  return "{" + MakeMember("path", lease_path) + ", " +
         MakeMember("api_version", StringifyInt(gateway::APIVersion())) +
         ", " + MakeMember("hostname", hostname) + "}";
}
