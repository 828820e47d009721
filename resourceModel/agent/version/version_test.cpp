/*
 * Checks the JSON text written for an agent version report and that the text reads back to an
 * equal report. fullReport fills every member, including a name and a path that need escaping, a
 * time with a fraction, a time with its own offset and a vendor component with a status. The empty
 * report shows which members are written even when they hold nothing. Whole texts are compared for
 * the indented file encoding, the writer's own output and the compact encoding. The indented text
 * is then decoded and encoded again to see the same bytes.
 */
#include "resourceModel/agent/version/version.h"

#include <gtest/gtest.h>

#include "common/json/deserializer.h"
#include "common/json/serializer.h"

namespace ferncastle::resource_model::agent::version {
namespace {

// Every omit-empty member is set, so all of them appear in the output. DCTimestampUTC is left at
// zero, so the zero-time text is also checked inside a full report.
AgentVersion fullReport() {
  AgentVersion v;
  v.CreatedBy = "creator";
  v.Name = "versionPlugin";
  v.Type = "plugin";
  v.PartnerID = "p";
  v.ClientID = "c";
  v.SiteID = "s";
  v.AgentID = "a";
  v.EndpointID = "e";
  v.ProductVersion = "1.0.689";
  v.ManifestVersion = "1.0.689.0";
  // 120000000 ns is 0.12 s, so the written time ends in .12Z: trailing zeros of the fraction are
  // dropped.
  v.AgentTimestampUTC = timeutil::Time::FromUnix(1700000000, 120000000);
  Component tool;
  tool.Name = "tool<1>";
  tool.Version = "2.0.1";
  // An offset of 2 * 3600 = 7200 seconds keeps the time in its own zone, written with +02:00
  // instead of Z.
  tool.LastModifiedOn = timeutil::Time::FromUnix(1600000000, 0, 2 * 3600);
  Component vendor;
  vendor.Name = "pkg";
  // An empty version is still written as "" because version has no omit-empty flag. The empty
  // Status of tool, by contrast, is left out.
  vendor.Version = "";
  vendor.IsVendorComponent = true;
  vendor.Status = "NotInstalled";
  v.Components = {tool, vendor};
  v.Files = {File{"bin/tool", "e3b0"}, File{"a & b", ""}};
  return v;
}

// Only members without kOmitEmpty appear, in their declared order, and the two empty lists are
// written as [].
TEST(AgentVersionTest, EmptyReportKeepsItsAlwaysWrittenMembers) {
  const AgentVersion empty;
  struct Case {
    const char* name;
    json::EncodeOptions options;
    std::string text;
  };
  // The indented form uses three spaces per level and ends with a newline. The compact form has no
  // white space and no trailing newline.
  const Case cases[] = {
      {"indented", json::kFileEncoding,
       "{\n"
       "   \"name\": \"\",\n"
       "   \"type\": \"\",\n"
       "   \"manifestVersion\": \"\",\n"
       "   \"agentTimestampUTC\": \"0001-01-01T00:00:00Z\",\n"
       "   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\",\n"
       "   \"components\": [],\n"
       "   \"files\": []\n"
       "}\n"},
      {"compact", json::kCompactEncoding,
       R"({"name":"","type":"","manifestVersion":"","agentTimestampUTC":"0001-01-01T00:00:00Z",)"
       R"("dcTimestampUTC":"0001-01-01T00:00:00Z","components":[],"files":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, err] = json::Encode(empty, c.options);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(text, c.text);
  }
}

// The writer is called with no options, and its output has the same three-space indent and final
// newline as the kFileEncoding case above.
TEST(AgentVersionTest, FullReportIndentedByTheWriter) {
  const AgentVersion v = fullReport();
  auto [text, err] = json::serializerJSONImpl().WriteByteStream(json::Of(v));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text,
            "{\n"
            "   \"createdBy\": \"creator\",\n"
            "   \"name\": \"versionPlugin\",\n"
            "   \"type\": \"plugin\",\n"
            "   \"partnerId\": \"p\",\n"
            "   \"clientId\": \"c\",\n"
            "   \"siteId\": \"s\",\n"
            "   \"agentId\": \"a\",\n"
            "   \"endpointId\": \"e\",\n"
            "   \"productVersion\": \"1.0.689\",\n"
            "   \"manifestVersion\": \"1.0.689.0\",\n"
            "   \"agentTimestampUTC\": \"2023-11-14T22:13:20.12Z\",\n"
            "   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\",\n"
            "   \"components\": [\n"
            "      {\n"
            "         \"name\": \"tool\\u003c1\\u003e\",\n"
            "         \"version\": \"2.0.1\",\n"
            "         \"isVendorComponent\": false,\n"
            "         \"lastModifiedOn\": \"2020-09-13T14:26:40+02:00\"\n"
            "      },\n"
            "      {\n"
            "         \"name\": \"pkg\",\n"
            "         \"version\": \"\",\n"
            "         \"isVendorComponent\": true,\n"
            "         \"status\": \"NotInstalled\",\n"
            "         \"lastModifiedOn\": \"0001-01-01T00:00:00Z\"\n"
            "      }\n"
            "   ],\n"
            "   \"files\": [\n"
            "      {\n"
            "         \"path\": \"bin/tool\",\n"
            "         \"checksum\": \"e3b0\"\n"
            "      },\n"
            "      {\n"
            "         \"path\": \"a \\u0026 b\",\n"
            "         \"checksum\": \"\"\n"
            "      }\n"
            "   ]\n"
            "}\n");
}

// Same members, order and escapes as the indented text, with no white space between tokens.
TEST(AgentVersionTest, FullReportCompact) {
  auto [text, err] = json::Encode(fullReport(), json::kCompactEncoding);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(
      text,
      R"({"createdBy":"creator","name":"versionPlugin","type":"plugin","partnerId":"p",)"
      R"("clientId":"c","siteId":"s","agentId":"a","endpointId":"e",)"
      R"("productVersion":"1.0.689","manifestVersion":"1.0.689.0",)"
      R"("agentTimestampUTC":"2023-11-14T22:13:20.12Z",)"
      R"("dcTimestampUTC":"0001-01-01T00:00:00Z","components":[)"
      R"({"name":"tool\u003c1\u003e","version":"2.0.1","isVendorComponent":false,)"
      R"("lastModifiedOn":"2020-09-13T14:26:40+02:00"},)"
      R"({"name":"pkg","version":"","isVendorComponent":true,"status":"NotInstalled",)"
      R"("lastModifiedOn":"0001-01-01T00:00:00Z"}],)"
      R"("files":[{"path":"bin/tool","checksum":"e3b0"},{"path":"a \u0026 b","checksum":""}]})");
}

// The round trip must re-encode to the same bytes. The two times are also compared as values, so
// the fraction and the +02:00 offset survive decoding as values and not only as text.
TEST(AgentVersionTest, ReadsBackWhatItWrites) {
  const AgentVersion v = fullReport();
  const std::string text = json::Encode(v, json::kFileEncoding).value;
  AgentVersion back;
  // ReadString returns nullptr when the whole text was read.
  ASSERT_EQ(json::deserializerJSONImpl().ReadString(json::Into(back), text), nullptr);
  EXPECT_EQ(json::Encode(back, json::kFileEncoding).value, text);
  ASSERT_EQ(back.Components.size(), 2U);
  EXPECT_EQ(back.Components[0].LastModifiedOn, v.Components[0].LastModifiedOn);
  EXPECT_EQ(back.AgentTimestampUTC, v.AgentTimestampUTC);
}

}  // namespace
}  // namespace ferncastle::resource_model::agent::version
