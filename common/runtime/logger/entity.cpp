/*
 * Writes the logger's records in two JSON shapes and one plain form. The MarshalLogObject methods
 * feed an ObjectEncoder for JSON lines and spread Data entries into the event object.
 * EncodeContent builds the general encoding that text-format events use, with its own key names, a
 * nested "Data" and HTML escaping. PrintContent is the fallback when that encoding fails. Both
 * encoders share the rule of skipping empty text through the two addText overloads.
 */
#include "common/runtime/logger/entity.h"

#include <fmt/format.h>

#include "common/json/encode.h"

namespace ferncastle::logger {
namespace {

// Empty strings are never written, so a Service with only a name yields {"Name":"S"} rather than
// one member per field.
void addText(ObjectEncoder& enc, std::string_view key, const std::string& value) {
  if (!value.empty()) {
    enc.AddString(key, value);
  }
}

// The same rule for the general encoder, where the key and the value are two separate calls.
void addText(json::Encoder& enc, std::string_view key, const std::string& value) {
  if (!value.empty()) {
    enc.Key(key);
    enc.String(value);
  }
}

}  // namespace

void Error::MarshalLogObject(ObjectEncoder& enc) const {
  addText(enc, "ID", ID);
  addText(enc, "Message", Message);
  addText(enc, "Type", Type);
  addText(enc, "StackTrace", StackTrace);
}

void Event::MarshalLogObject(ObjectEncoder& enc) const {
  // Date is always written, even the zero time; Duration only when non-zero, so -5 is kept and 0
  // dropped.
  enc.AddTime("Date", Date);
  addText(enc, "Source", Source);
  addText(enc, "Type", LogLevel);
  addText(enc, "Message", Message);
  addText(enc, "Id", ID);
  addText(enc, "Description", Description);
  if (Duration != 0) {
    enc.AddInt64("Duration", Duration);
  }
  if (Error) {
    enc.AddObject("Error", *Error);
  }
  // Each Data entry is added by reflection as a member beside the fixed ones, between Error and
  // Audit; the map iterates in key order, so "a" precedes "b".
  for (const auto& [key, value] : Data) {
    enc.AddReflected(key, value);
  }
  if (Audit) {
    enc.AddObject("Audit", *Audit);
  }
}

void Host::MarshalLogObject(ObjectEncoder& enc) const { addText(enc, "HostName", Name); }

void Service::MarshalLogObject(ObjectEncoder& enc) const {
  addText(enc, "Name", Name);
  addText(enc, "Version", Version);
  addText(enc, "Owner", Owner);
  addText(enc, "BuildNumber", BuildNumber);
  addText(enc, "CommitId", CommitSHA);
  addText(enc, "BuildVersion", BuildVersion);
  addText(enc, "Environment", Environment);
}

void Resource::MarshalLogObject(ObjectEncoder& enc) const {
  addText(enc, "ClientId", ClientID);
  addText(enc, "PartnerId", PartnerID);
  addText(enc, "CorrelationId", CorrelationID);
  addText(enc, "UserId", UserID);
  addText(enc, "CompanyId", CompanyID);
  addText(enc, "SiteId", SiteID);
  addText(enc, "AgentId", AgentID);
  addText(enc, "EndpointId", EndpointID);
  addText(enc, "RequestId", RequestID);
}

void LogContent::MarshalLogObject(ObjectEncoder& enc) const {
  // Only Event and Resource are written here; JSONLine adds Caller, Host and Service around them.
  enc.AddObject("Event", Event);
  enc.AddObject("Resource", Resource);
}

errors::Result<std::string> EncodeContent(const LogContent& content) {
  json::Encoder enc(json::EncodeOptions{.indent = false, .escapeHTML = true});
  const Event& e = content.Event;
  enc.BeginObject();
  enc.Key("Event");
  enc.BeginObject();
  enc.Key("Date");
  enc.Time(e.Date);
  addText(enc, "Source", e.Source);
  addText(enc, "Type", e.LogLevel);
  addText(enc, "Message", e.Message);
  addText(enc, "Id", e.ID);
  addText(enc, "Description", e.Description);
  if (e.Duration != 0) {
    enc.Key("Duration");
    enc.Int(e.Duration);
  }
  if (e.Error) {
    enc.Key("Error");
    enc.BeginObject();
    // Here the error identifier's key is "Id", where the JSON-line object uses "ID".
    addText(enc, "Id", e.Error->ID);
    addText(enc, "Message", e.Error->Message);
    addText(enc, "Type", e.Error->Type);
    addText(enc, "StackTrace", e.Error->StackTrace);
    enc.EndObject();
  }
  // Data is encoded as one value and placed raw under a single "Data" key. A value with no JSON
  // form ends the function with that error and an empty string, and what was built so far is
  // discarded.
  if (!e.Data.empty()) {
    enc.Key("Data");
    auto [data, err] = EncodeAny(std::any(e.Data), true);
    if (err) {
      return {"", err};
    }
    enc.Raw(data);
  }
  // Audit is encoded the same way as Data and fails the same way.
  if (e.Audit) {
    enc.Key("Audit");
    auto [audit, err] = EncodeAny(std::any(e.Audit), true);
    if (err) {
      return {"", err};
    }
    enc.Raw(audit);
  }
  enc.EndObject();
  const Resource& r = content.Resource;
  enc.Key("Resource");
  enc.BeginObject();
  // Keys here are the field names in field order, so RequestID comes fourth, whereas the object
  // form writes RequestId last.
  addText(enc, "ClientID", r.ClientID);
  addText(enc, "PartnerID", r.PartnerID);
  addText(enc, "CorrelationID", r.CorrelationID);
  addText(enc, "RequestID", r.RequestID);
  addText(enc, "UserID", r.UserID);
  addText(enc, "CompanyID", r.CompanyID);
  addText(enc, "SiteID", r.SiteID);
  addText(enc, "AgentID", r.AgentID);
  addText(enc, "EndpointID", r.EndpointID);
  enc.EndObject();
  enc.EndObject();
  // Errors the encoder met along the way are checked only here, after the outer object is closed.
  if (enc.err()) {
    return {"", enc.err()};
  }
  return {enc.Finish(), nullptr};
}

// Every field is printed, empty or not, with "<nil>" for a missing Error or Audit. The doubled
// braces in the format are literal braces.
std::string PrintContent(const LogContent& content) {
  const Event& e = content.Event;
  std::string error = "<nil>";
  if (e.Error) {
    error = fmt::format("{{ID:{} Message:{} Type:{} StackTrace:{}}}", e.Error->ID, e.Error->Message,
                        e.Error->Type, e.Error->StackTrace);
  }
  const Resource& r = content.Resource;
  return fmt::format(
      "{{Event:{{Date:{} Source:{} LogLevel:{} Message:{} ID:{} Description:{} Duration:{} "
      "Error:{} Data:{} Audit:{}}} Resource:{{ClientID:{} PartnerID:{} CorrelationID:{} "
      "RequestID:{} UserID:{} CompanyID:{} SiteID:{} AgentID:{} EndpointID:{}}}}}",
      e.Date.FormatRFC3339Nano(), e.Source, e.LogLevel, e.Message, e.ID, e.Description, e.Duration,
      error, PrintAny(std::any(e.Data)),
      e.Audit ? PrintAny(std::any(e.Audit)) : std::string("<nil>"), r.ClientID, r.PartnerID,
      r.CorrelationID, r.RequestID, r.UserID, r.CompanyID, r.SiteID, r.AgentID, r.EndpointID);
}

}  // namespace ferncastle::logger
