// The API contract the agent serves against the routes it really has.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <set>
#include <string>

#include "host/settings.h"
#include "support/temp_env.h"
#include "web/http_server.h"
#include "web/rest_api.h"
#include "web/http_test_client.h"

namespace {

std::string generated_folder() { return testenv::binary_dir() + "/zelk_agent/app/config_ui"; }

// Owns the parsed document for the length of a test. Text that does not parse leaves root null,
// which cJSON's lookups and cJSON_Delete accept, so the test has to check root itself.
struct contract {
  cJSON* root = nullptr;
  contract() : root(cJSON_Parse(testenv::read_file(generated_folder() + "/openapi.json").c_str())) {}
  ~contract() { cJSON_Delete(root); }
  // A missing path gives null from the lookups and the last one passes it on, so null means that
  // either the path or the method is absent. The result belongs to the tree and must not be
  // deleted.
  cJSON* operation(const std::string& path, const char* method) const {
    cJSON* item = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "paths"), path.c_str());
    return cJSON_GetObjectItemCaseSensitive(item, method);
  }
};

// One requirement naming "basic" is enough. An operation without a security list runs the loop
// zero times and counts as open.
bool names_basic(const cJSON* operation) {
  const cJSON* security = cJSON_GetObjectItemCaseSensitive(operation, "security");
  const cJSON* requirement = nullptr;
  cJSON_ArrayForEach(requirement, security) {
    if (cJSON_GetObjectItemCaseSensitive(requirement, "basic")) return true;
  }
  return false;
}

TEST(ApiContract, DescribesEveryRouteWithItsMethodAndProtection) {
  contract c;
  ASSERT_NE(c.root, nullptr) << "openapi.json was not generated into " << generated_folder();
  // Collects keys such as "get /config_get" for the reverse check after this loop.
  std::set<std::string> routed;
  for (const route& r : rest_routes) {
    std::string path = r.pattern;
    if (path.size() > 2 && path.compare(path.size() - 2, 2, "/*") == 0) path.resize(path.size() - 2);
    const char* method = r.method == http_post ? "post" : "get";
    routed.insert(std::string(method) + " " + path);
    const cJSON* op = c.operation(path, method);
    ASSERT_NE(op, nullptr) << method << " " << path << " is missing from the contract";
    EXPECT_EQ(names_basic(op), r.requires_auth) << method << " " << path << ": protection differs";
    const cJSON* responses = cJSON_GetObjectItemCaseSensitive(op, "responses");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(responses, "401") != nullptr, r.requires_auth)
        << method << " " << path << ": 401 listed for an open route or missing for a protected one";
    for (const char* status : {"200", "400", "403", "404", "500", "503"})
      EXPECT_NE(cJSON_GetObjectItemCaseSensitive(responses, status), nullptr) << method << " " << path << " " << status;
  }
  // And nothing in the contract that no route answers, besides the files of the configuration server.
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(c.root, "paths")) {
    std::string path = item->string;
    if (path == "/" || path == "/openapi.json") continue;
    const cJSON* op = nullptr;
    // The keys under a path are taken as method names, so with the path they form the same text as
    // the entries in routed.
    cJSON_ArrayForEach(op, item) {
      EXPECT_TRUE(routed.count(std::string(op->string) + " " + path)) << op->string << " " << path << " has no route";
    }
  }
}

class ContractServed : public ::testing::Test {
protected:
  void SetUp() override { server_set_document_root(generated_folder()); }
  // The servers stop first, so none is still running when the document root is emptied.
  void TearDown() override {
    web_stop_all();
    server_set_document_root("");
  }
  // Port 0 leaves the choice to the system, so the real port is read back after the start. A
  // return of 0 means the server did not start.
  uint16_t start(bool config_server) {
    settings_write_uint("WebServer", "Port", 0);
    settings_write_uint("WebServer", "ConfigServer", config_server ? 1 : 0);
    settings_write_uint("WebServer", "TapServer", 1);
    settings_write_uint("WebServer", "AuthEnable", 1);
    settings_write_string("WebServer", "AuthPassword", credential_hash("secret"));
    if (!server_start("WebServer")) return 0;
    return server_listen_port("WebServer");
  }
  testenv::data_folder data_;
};

TEST_F(ContractServed, AsJsonByConfigurationServersWithoutCredentials) {
  uint16_t port = start(true);
  ASSERT_NE(port, 0);
  auto served = webtest::get(port, "/openapi.json");
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.has_header("Content-Type: application/json")) << served.headers;
  // The bytes have to match the generated file; parsing alone would also accept a different
  // document.
  EXPECT_EQ(served.body, testenv::read_file(generated_folder() + "/openapi.json"));
  cJSON* doc = cJSON_Parse(served.body.c_str());
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(doc, "openapi")), "3.1.0");
  cJSON_Delete(doc);
  // Authentication is on: a protected route still asks for it.
  EXPECT_EQ(webtest::get(port, "/config_get").status, 401);
}

TEST_F(ContractServed, NotByTapOnlyServers) {
  uint16_t port = start(false);
  ASSERT_NE(port, 0);
  // 404 rather than 401: without the configuration server the document is absent, not protected.
  EXPECT_EQ(webtest::get(port, "/openapi.json").status, 404);
}

}  // namespace
