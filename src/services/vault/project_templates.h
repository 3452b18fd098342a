// The prompt templates this build ships (projecttmpl/, embedded at build time).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace pellinor::services {

// Template name -> shipped text, in name order.
const std::map<std::string, std::string_view>& EmbeddedTemplates();
// The digest of every version of every template that has shipped (one
// "<sha256>  <name>" per line, "#" comments).
std::string_view ShippedTemplateList();

}  // namespace pellinor::services
