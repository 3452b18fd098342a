#include "base/format.h"
#include "base/text.h"
#include "helper/helper.h"

namespace pellinor::helper {

namespace {

const char* KindName(const Json& j) {
  if (j.is_number_integer() || j.is_number_unsigned()) return "an integer";
  if (j.is_number()) return "a number";
  if (j.is_string()) return "a string";
  if (j.is_boolean()) return "a boolean";
  if (j.is_array()) return "a list";
  if (j.is_object()) return "an object";
  return "null";
}

}  // namespace

ObjectReader::ObjectReader(const Json& j) : j_(&j) {
  if (!j.is_object() && !j.is_null())
    err_ = Error(Format("cannot decode %s as an object", KindName(j)));
}

const Json* ObjectReader::Field(std::string_view key, bool (Json::*is)() const noexcept,
                                const char* want) {
  if (err_ || !j_->is_object()) return nullptr;
  auto it = j_->find(key);
  if (it == j_->end() || it->is_null()) return nullptr;
  if (!((*it).*is)()) {
    err_ = Error(Format("cannot decode %s into %q: want %s", KindName(*it), key, want));
    return nullptr;
  }
  return &*it;
}

ObjectReader& ObjectReader::Text(std::string_view key, std::string& out) {
  if (auto* v = Field(key, &Json::is_string, "a string")) out = v->get<std::string>();
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int64_t& out) {
  if (auto* v = Field(key, &Json::is_number_integer, "an integer")) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      err_ = Error(Format("number in %q overflows an integer", key));
      return *this;
    }
    out = v->get<int64_t>();
  }
  return *this;
}

ObjectReader& ObjectReader::Float(std::string_view key, double& out) {
  if (auto* v = Field(key, &Json::is_number, "a number")) out = v->get<double>();
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  if (auto* v = Field(key, &Json::is_boolean, "a boolean")) out = v->get<bool>();
  return *this;
}

const Json* ObjectReader::Raw(std::string_view key) {
  if (err_ || !j_->is_object()) return nullptr;
  auto it = j_->find(key);
  if (it == j_->end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::Note(const pellinor::Error& e) {
  if (!err_) err_ = e;
}

Result<> ObjectReader::Done() const {
  if (err_) return Fail(*err_);
  return {};
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto parsed = ParseJson(SanitizeUtf8(text));
  if (!parsed) return Fail(parsed.error());
  Envelope env;
  ObjectReader r(*parsed);
  r.Int("contract", env.contract).Bool("ok", env.ok);
  if (parsed->is_object()) {
    auto it = parsed->find("data");
    if (it != parsed->end()) env.data = *it;
  }
  if (const Json* e = r.Raw("error")) {
    Envelope::Failure f;
    ObjectReader er(*e);
    er.Text("code", f.code).Text("message", f.message);
    if (auto done = er.Done(); !done) r.Note(done.error());
    env.error = f;
  }
  if (auto done = r.Done(); !done) return Fail(done.error());
  return env;
}

Result<LineKind> DecodeLineKind(std::string_view line) {
  auto parsed = ParseJson(SanitizeUtf8(line));
  if (!parsed) return Fail(parsed.error());
  LineKind kind;
  ObjectReader r(*parsed);
  r.Text("event", kind.event);
  int64_t contract = 0;
  if (r.Raw("contract")) {
    r.Int("contract", contract);
    kind.contract = contract;
  }
  if (auto done = r.Done(); !done) return Fail(done.error());
  return kind;
}

}  // namespace pellinor::helper
