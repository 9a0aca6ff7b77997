#pragma once
// Where the Codex executable is, for a view that asks again and again (the
// sign-in window reads the account every 1.5 seconds). The search may run
// the user's login shell, so it runs on a worker thread and never holds up
// the GUI thread. A found path is kept: later asks only check that it is
// still an executable file. While nothing is found every ask searches
// afresh, so a tool installed meanwhile shows up on the next ask.
#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace assistant {

class CodexBinaryLookup : public QObject {
  Q_OBJECT
 public:
  using Locate = std::function<std::optional<std::filesystem::path>()>;
  using Found = std::function<void(std::optional<std::filesystem::path>)>;

  // `locate` none means CodexAppServer::resolveBinary with the link's
  // login-shell time-out. It runs on a worker thread.
  explicit CodexBinaryLookup(Locate locate = {}, QObject* parent = nullptr);
  ~CodexBinaryLookup() override;

  // Calls `done` on the GUI thread: at once when the kept path still holds,
  // else after a search. Asks made while a search runs share its answer.
  void find(Found done);
  const std::optional<std::filesystem::path>& found() const { return found_; }

 private:
  void finish(std::optional<std::filesystem::path> path);

  Locate locate_;
  std::optional<std::filesystem::path> found_;
  bool searching_ = false;
  std::vector<Found> waiting_;
};

}  // namespace assistant
