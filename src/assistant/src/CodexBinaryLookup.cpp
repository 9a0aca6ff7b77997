#include "assistant/CodexBinaryLookup.h"

#include <unistd.h>

#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>

#include <memory>
#include <system_error>

#include "assistant/CodexAppServer.h"

namespace assistant {
namespace fs = std::filesystem;

namespace {
bool stillExecutable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

CodexBinaryLookup::CodexBinaryLookup(Locate locate, QObject* parent) : QObject(parent), locate_(std::move(locate)) {
  if (!locate_) {
    const double shellTimeout = CodexAppServer::Timeouts{}.shellLookup;
    locate_ = [shellTimeout] { return CodexAppServer::resolveBinary(shellTimeout); };
  }
}

CodexBinaryLookup::~CodexBinaryLookup() = default;

void CodexBinaryLookup::find(Found done) {
  if (found_ && !searching_) {
    if (stillExecutable(*found_)) return done(found_);
    found_.reset();  // removed or replaced: look again
  }
  waiting_.push_back(std::move(done));
  if (searching_) return;
  searching_ = true;
  // The answer comes back through a watcher on this object's thread: it is
  // delivered even when the search ends before the application object
  // exists, and dropped with the watcher if this object goes away first.
  auto promise = std::make_shared<QPromise<std::optional<fs::path>>>();
  auto* watcher = new QFutureWatcher<std::optional<fs::path>>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    watcher->deleteLater();
    finish(watcher->future().resultCount() > 0 ? watcher->result() : std::nullopt);
  });
  watcher->setFuture(promise->future());
  promise->start();
  QThreadPool::globalInstance()->start([promise, locate = locate_] {
    std::optional<fs::path> path;
    try {
      path = locate();
    } catch (...) {
      path.reset();  // a search that breaks has found nothing
    }
    promise->addResult(std::move(path));
    promise->finish();
  });
}

void CodexBinaryLookup::finish(std::optional<fs::path> path) {
  searching_ = false;
  found_ = std::move(path);
  std::vector<Found> waiting = std::move(waiting_);
  waiting_.clear();
  for (Found& done : waiting) done(found_);
}

}  // namespace assistant
