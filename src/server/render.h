// The page renderer: page templates with their four partials, compiled once
// per page and process, filled from a page data record and the request's
// flash messages.
//
// Templates are mustache texts in the embedded "templates" group. A page
// includes the partials "cssheader", "footer", "jsfooter" and "nav" with
// {{> name}}; they are put in place when the page is compiled, so a cached
// page is one compiled template. Every {{value}} is HTML-escaped (html.h):
// templates insert values only into element text and double-quoted
// attribute values, never into scripts, styles, event-handler attributes or
// the start of a URL attribute; page scripts take their data from data-*
// attributes or the JSON routes.
//
// Page data: a record becomes a map keyed by its field names (the one field
// list each record declares, base/fields.h); a nested record becomes a
// nested map, a list a list, a map of records a map of maps. Numbers become
// their decimal text, times their RFC 3339 text, truth values stay truth
// values. Fields outside a record's external form (declared without a JSON
// key, such as the admin password) and the cipher key are left out, so no
// secret can reach a page.
//
// Thread-safety: any number of requests may render at once. The compiled
// cache is guarded by one mutex, held only to look up or insert; each
// render works on its own copy of the compiled template.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <kainjow/mustache.hpp>

#include "base/fields.h"
#include "base/time.h"
#include "data/app_config.h"
#include "server/http_server.h"
#include "server/messages.h"

namespace vl {

using TemplateData = kainjow::mustache::data;

namespace render_detail {

TemplateData FromText(std::string text);
// Shortest decimal text of a number ("0.5", "12").
std::string FormatNumber(double v);
// Fields never copied into page data.
bool IsSecretField(const char* name, const char* jsonKey);

template <class T>
TemplateData ToTemplateData(const T& value);

struct MapVisitor {
  TemplateData& out;
  template <class F>
  void operator()(const char* name, const char* jsonKey, const F& field) {
    if (IsSecretField(name, jsonKey)) return;
    out.set(name, ToTemplateData(field));
  }
};

template <class T>
TemplateData ToTemplateData(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return FromText(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return TemplateData(value);
  } else if constexpr (std::is_integral_v<T>) {
    return FromText(std::to_string(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return FromText(FormatNumber(static_cast<double>(value)));
  } else if constexpr (std::is_same_v<T, Time>) {
    return FromText(value.Format());
  } else if constexpr (IsShared<T>::value) {
    return ToTemplateData(*value);
  } else if constexpr (Record<T>) {
    TemplateData out(TemplateData::type::object);
    MapVisitor v{out};
    T::Fields(value, v);
    return out;
  } else if constexpr (IsVector<T>::value) {
    TemplateData out(TemplateData::type::list);
    for (const auto& item : value) out.push_back(ToTemplateData(item));
    return out;
  } else if constexpr (IsOptional<T>::value) {
    return value ? ToTemplateData(*value) : TemplateData(false);
  } else if constexpr (IsStringMap<T>::value) {
    TemplateData out(TemplateData::type::object);
    for (const auto& [k, v] : value) out.set(k, ToTemplateData(v));
    return out;
  } else if constexpr (CustomField<T>) {
    return FromText(value.JsonText());
  } else {
    static_assert(sizeof(T) == 0, "no page data form for this field type");
  }
}

}  // namespace render_detail

// The page data map of a record (see above).
template <class T>
TemplateData RecordToTemplateData(const T& record) {
  return render_detail::ToTemplateData(record);
}

// Produces a page's data map; runs on every view.
using PageData = std::function<TemplateData()>;

// A provider converting the record that `load` answers.
template <class F>
PageData RecordPage(F load) {
  return [load = std::move(load)] { return RecordToTemplateData(load()); };
}

// Adds the keys every page gets (routes, year, username and theme from
// `cfg`, release, messages, test-mode links in test mode) and those of the
// named page.
// "messages" maps message names to messages; "messageList" holds the same
// messages in ascending name order for templates to walk.
TemplateData augmentTemplateData(const AppConfig& cfg, const std::string& templateName,
                                 const std::vector<Message>& messages, TemplateData data);

// Renders `templateName` with the provider's data (and `config`'s common
// keys) into a 200 "text/html;
// charset=utf-8" answer. A template that is missing or does not parse, or a
// failed render, is answered through isErr and nothing is cached. The
// request's flash messages are shown and expired with the answer (unless a
// page script asked for it: cookies.h ShownToUser); the login page also
// gets "next", the local page to return to after signing in.
void handleTemplate(http::Response& w, http::Request& r, const ConfigFile& config, const std::string& templateName,
                    const PageData& provider);

// The compiled page (page and partials), from the cache or compiled now.
// Exposed for tests.
Result<std::string> RenderPage(const std::string& templateName, const TemplateData& data);

}  // namespace vl
