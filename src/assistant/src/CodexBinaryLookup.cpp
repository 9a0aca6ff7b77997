#include "assistant/CodexBinaryLookup.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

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
  QPointer<CodexBinaryLookup> self(this);
  QThreadPool::globalInstance()->start([self, locate = locate_] {
    std::optional<fs::path> path;
    try {
      path = locate();
    } catch (...) {
      path.reset();  // a search that breaks has found nothing
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [self, path] {
          if (self) self->finish(path);
        },
        Qt::QueuedConnection);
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
