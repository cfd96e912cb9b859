// ScopedEnv: changes environment variables for a part of a test and puts
// every one back as it was (value, or absence) when it ends.
//
//   {
//     ScopedEnv env;
//     env.set("HTTP_PROXY", proxy.url(""));
//     env.unset("http_proxy");
//     client = HttpClient::create();   // reads the environment
//   }                                  // both variables restored
//
// Restores in reverse order of the changes, so changing one variable twice
// still ends with its original value. The environment is process-wide: use
// it only while no other thread of the test reads or writes it.
#ifndef ZORBE_TESTING_ENV_H_
#define ZORBE_TESTING_ENV_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorbe::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // Puts everything back now; the guard may be used again afterwards.
  void restore();

 private:
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zorbe::testing

#endif  // ZORBE_TESTING_ENV_H_
