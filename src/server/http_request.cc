/*
 * Gives handlers header lookup and form parsing done on demand. FirstHeader and AllHeaders scan
 * the field list by case-insensitive name. FormValue, PostFormValue and Form each call ParseForm
 * first, which fills the body map and the merged map once and caches its status.
 */
#include "server/http_request.h"

#include <cctype>

#include "base/strings.h"
#include "server/form.h"

namespace vl::http {

std::string FirstHeader(const HeaderList& list, std::string_view name) {
  for (const auto& [k, v] : list) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> AllHeaders(const HeaderList& list, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : list) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

namespace {

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view contentType) {
  // Trims and lower-cases, so "Text/HTML ; charset=x" gives "text/html".
  std::string out(TrimSpace(contentType.substr(0, contentType.find(';'))));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string Request::PathParam(std::string_view name) const {
  auto it = PathParams.find(std::string(name));
  return it == PathParams.end() ? std::string() : it->second;
}

Status Request::ParseForm() {
  // Once a status is cached, later calls answer it without parsing again, so the maps are never
  // filled twice.
  if (formStatus_) return *formStatus_;
  Status st = Ok();
  if (Method == "POST" || Method == "PUT" || Method == "PATCH") {
    if (mediaType(Header("Content-Type")) == "application/x-www-form-urlencoded") {
      st = ParseQuery(Body, postForm_);
    }
  }
  // The merged map starts as a copy of the body values, so body values come before query values of
  // the same name. With body a=1 and query a=2, the map holds a: {"1","2"} and FormValue("a") is
  // "1".
  form_ = postForm_;
  Values query;
  Status qst = ParseQuery(RawQuery, query);
  // A body error wins: a query error is reported only when the body parsed.
  if (st && !qst) st = qst;
  for (auto& [k, vs] : query) {
    auto& dst = form_[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  formStatus_ = st;
  return st;
}

std::string Request::FormValue(std::string_view name) {
  (void)ParseForm();
  auto it = form_.find(std::string(name));
  // A name present with no values answers "", as an absent name does.
  return it == form_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Request::PostFormValue(std::string_view name) {
  (void)ParseForm();
  auto it = postForm_.find(std::string(name));
  return it == postForm_.end() || it->second.empty() ? std::string() : it->second.front();
}

const Values& Request::Form() {
  (void)ParseForm();
  return form_;
}

}  // namespace vl::http
