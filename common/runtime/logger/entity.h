#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/errors/errors.h"
#include "common/runtime/logger/object_encoder.h"
#include "common/timeutil/time.h"

namespace ferncastle::logger {

// Extra values of an event, by name. A value is one of: bool, an integer,
// double, float, std::string, const char*, std::string_view, timeutil::Time,
// json::Any, a nested DataMap, or a std::shared_ptr<const ObjectMarshaler>;
// anything else has no JSON form.
using DataMap = std::map<std::string, std::any>;

// Each record writes its non-empty fields, in order, into a JSON object
// (MarshalLogObject, for JSON lines); the keys of the general JSON encoding
// used by text-format events differ where noted.

// An error described in an event. Object key "ID"; JSON key "Id".
struct Error {
  std::string ID;
  std::string Message;
  std::string Type;
  std::string StackTrace;

  void MarshalLogObject(ObjectEncoder& enc) const;
};

// One structured event. LogLevel is written under the key "Type", ID under "Id".
struct Event {
  timeutil::Time Date;
  std::string Source;
  std::string LogLevel;  // a level word, or any text given to LogEvent
  std::string Message;
  std::string ID;
  std::string Description;
  int64_t Duration = 0;  // unit chosen by the caller
  std::optional<logger::Error> Error;
  DataMap Data;  // each entry a member of the event object in JSON lines
  std::shared_ptr<const ObjectMarshaler> Audit;

  void MarshalLogObject(ObjectEncoder& enc) const;
};

// The host a logger runs on. Object key "HostName".
struct Host {
  std::string Name;

  void MarshalLogObject(ObjectEncoder& enc) const;
};

// The service a logger writes for. CommitSHA has the object key "CommitId".
struct Service {
  std::string Name;
  std::string Version;
  std::string Owner;
  std::string BuildNumber;
  std::string CommitSHA;
  std::string BuildVersion;
  std::string Environment;

  void MarshalLogObject(ObjectEncoder& enc) const;
};

// Identifiers of the request a line belongs to. Object keys end in "Id"
// and "RequestId" comes last; JSON keys are the field names, in field order.
struct Resource {
  std::string ClientID;
  std::string PartnerID;
  std::string CorrelationID;
  std::string RequestID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string AgentID;
  std::string EndpointID;

  void MarshalLogObject(ObjectEncoder& enc) const;
};

// An event and the request it belongs to.
struct LogContent {
  logger::Event Event;
  logger::Resource Resource;

  void MarshalLogObject(ObjectEncoder& enc) const;
};

// The general JSON encoding of a content, as text-format events write it:
// JSON keys, "Date" and "Resource" always present, "Data" as a nested object
// with sorted keys, <, > and & escaped. Fails when a Data value has no JSON form.
errors::Result<std::string> EncodeContent(const LogContent& content);
// The content printed with its field names, for when it cannot be encoded.
std::string PrintContent(const LogContent& content);

}  // namespace ferncastle::logger
