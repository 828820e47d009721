/*
 * Checks that the manifest tables leave out every empty member on write, including whole empty
 * packages. Also checks that a document with every key is read into the right members, with
 * unknown keys ignored. It then checks that writing it back gives every key in table order.
 */
#include "resourceModel/agent/autoupdate/manifest.h"

#include <gtest/gtest.h>

#include "common/json/deserializer.h"
#include "common/json/serializer.h"

namespace ferncastle::resource_model::agent::autoupdate {
namespace {

TEST(ManifestTest, EveryEmptyKeyIsLeftOut) {
  // An empty manifest writes only "{}" and a newline under kFileEncoding.
  EXPECT_EQ(json::Encode(GlobalManifest{}, json::kFileEncoding).value, "{}\n");
  GlobalManifest m;
  m.Version = "2.1.0.5";
  Package agent;
  agent.Name = "agent";
  agent.Version = "2.1.0";
  agent.Operation = "install";
  // The second, default Package shows an element with nothing set written as {} inside the array,
  // not dropped.
  m.Packages = {agent, Package{}};
  // kFileEncoding indents by three spaces per level and ends with a newline.
  EXPECT_EQ(json::Encode(m, json::kFileEncoding).value,
            "{\n"
            "   \"version\": \"2.1.0.5\",\n"
            "   \"packages\": [\n"
            "      {\n"
            "         \"name\": \"agent\",\n"
            "         \"version\": \"2.1.0\",\n"
            "         \"operation\": \"install\"\n"
            "      },\n"
            "      {}\n"
            "   ]\n"
            "}\n");
}

TEST(ManifestTest, ReadsEveryFieldIgnoringUnknownKeys) {
  GlobalManifest m;
  json::deserializerJSONImpl reader;
  // "Version" with a capital V still fills Version, and "extra" is skipped without an error.
  ASSERT_EQ(reader.ReadString(json::Into(m), R"({
      "productVersion": "p", "Version": "1.2.3.4", "extra": true,
      "supportedOS": [{"name": "linux", "type": "t", "version": "12"}],
      "supportedArch": ["amd64"],
      "packages": [{"name": "a", "type": "b", "operating_system": "linux", "version": "1",
                    "sourceUrl": "s", "urls": [{"schemes": ["https"], "baseUrl": "h",
                    "resourcePath": "/r"}], "operation": "install", "arch": "x",
                    "checksum": [{"type": "SHA256", "value": "ab"}], "cacheable": true}]})"),
            nullptr);
  EXPECT_EQ(m.ProductVersion, "p");
  EXPECT_EQ(m.Version, "1.2.3.4");
  ASSERT_EQ(m.SupportedOS.size(), 1U);
  EXPECT_EQ(m.SupportedOS[0].Version, "12");
  EXPECT_EQ(m.SupportedArch, std::vector<std::string>{"amd64"});
  ASSERT_EQ(m.Packages.size(), 1U);
  const Package& p = m.Packages[0];
  EXPECT_EQ(p.OperatingSystem, "linux");
  EXPECT_EQ(p.URLs.at(0).Schemes, std::vector<std::string>{"https"});
  EXPECT_EQ(p.URLs.at(0).ResourcePath, "/r");
  EXPECT_EQ(p.Operation, "install");
  EXPECT_EQ(p.Checksum.at(0).Value, "ab");
  EXPECT_TRUE(p.Cacheable);
  // Written back whole, in declaration order.
  EXPECT_EQ(
      json::Encode(m).value,
      R"({"productVersion":"p","version":"1.2.3.4","supportedOS":[{"name":"linux","type":"t","version":"12"}],)"
      R"("supportedArch":["amd64"],"packages":[{"name":"a","type":"b","operating_system":"linux",)"
      R"("version":"1","sourceUrl":"s","urls":[{"schemes":["https"],"baseUrl":"h","resourcePath":"/r"}],)"
      R"("operation":"install","arch":"x","checksum":[{"type":"SHA256","value":"ab"}],"cacheable":true}]})");
}

}  // namespace
}  // namespace ferncastle::resource_model::agent::autoupdate
