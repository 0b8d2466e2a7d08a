#pragma once
// Where the hosted backend lives and its public API key; config/backend.h reads them.
#include <string>

namespace tavrin::common {

struct BackendSettings {
  std::string baseUrl;  // e.g. "https://xyz.example.co" or "http://127.0.0.1:port" in tests
  std::string apiKey;   // the public ("anon") key, sent as apikey and, before sign-in, as bearer
};

}  // namespace tavrin::common