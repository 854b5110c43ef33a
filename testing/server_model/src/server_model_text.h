#pragma once
// Small text helpers the model's sources share: e-mail addresses compared as the service
// compares them, members of a request body, the bearer token of a request.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qela/testing/fake_service.h"

namespace qela::testing {

inline std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Trimmed of spaces and tabs, in lower case.
inline std::string normalisedEmail(std::string text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
  return lowerAscii(std::move(text));
}

inline bool hasText(const nlohmann::json& body, const char* key) {
  return body.is_object() && body.contains(key) && body.at(key).is_string();
}

// The request's bearer token, "" when it carries none.
inline std::string bearerOf(const LoggedRequest& request) {
  const std::string authorization = request.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  return authorization.starts_with(kBearer) ? authorization.substr(kBearer.size()) : std::string();
}

}  // namespace qela::testing
