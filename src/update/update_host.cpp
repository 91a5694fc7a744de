// The update task's host over App: the one place of this area that sees App.
#include <utility>

#include "app/app.hpp"
#include "update/update_task.hpp"

namespace qb {

namespace {

// Forwards each UpdateHost call to the shared App, so the update task reaches App only through
// this interface. Holding a shared_ptr keeps App alive while any holder of the host remains.
class AppUpdateHost final : public UpdateHost {
 public:
  explicit AppUpdateHost(std::shared_ptr<App> app) : app_(std::move(app)) {}

  void set_status(UpdateStatus status) const override {
    app_->set_update_status(std::move(status));
  }
  // Awaiting the result waits for the next notification of App's update_requested.
  boost::asio::awaitable<void> requested() const override {
    return app_->update_requested.notified();
  }
  LinkState link() const override { return app_->link(); }
  std::uint32_t open_windows() const override { return app_->open_windows.load(); }
  std::uint64_t pending_pastes() const override { return app_->pending_pastes.load(); }
  void post_ui(UiEvent event) const override { app_->post_ui(event); }

 private:
  std::shared_ptr<App> app_;
};

}  // namespace

// The host is handed out as const, so the update task can only call its const methods.
std::shared_ptr<const UpdateHost> update_host_for(std::shared_ptr<App> app) {
  return std::make_shared<AppUpdateHost>(std::move(app));
}

}  // namespace qb
