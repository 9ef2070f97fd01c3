#pragma once
#include <atomic>
#include <string>

namespace corvane {

inline constexpr const char* kCorvaneVersion = "4.4.9";
inline constexpr const char* kServerSoftware = "Corvane 4.4.9";

// Common base of the library's components: version and life-cycle flags.
class TkfxComponent_Base {
 public:
  TkfxComponent_Base() = default;
  virtual ~TkfxComponent_Base() = default;
  TkfxComponent_Base(const TkfxComponent_Base&) = delete;
  TkfxComponent_Base& operator=(const TkfxComponent_Base&) = delete;

  std::string Version() const { return kCorvaneVersion; }

  // There is no design-time host: components are always live.
  virtual bool IsDesigning() const { return false; }

  bool IsDestroying() const { return destroying_.load(); }
  // Set by an owner about to tear the component down, so callbacks can bail out early.
  void SetDestroying() { destroying_.store(true); }

  bool IsLoading() const { return loading_.load(); }
  // While loading, settings that act at once (Active, SSL, ThreadPool) are only recorded; Loaded ends the
  // loading phase and applies them.
  void BeginLoading() { loading_.store(true); }
  void EndLoading() { loading_.store(false); }
  virtual void Loaded() { EndLoading(); }

 private:
  std::atomic<bool> destroying_{false};
  std::atomic<bool> loading_{false};
};

}  // namespace corvane
