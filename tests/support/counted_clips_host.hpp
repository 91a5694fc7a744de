// A selection host that passes every call to another one and counts the
// pushes of the PC clips, each once it is done: App's signal folds several
// changes into one, the count does not.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "selection/selection_host.hpp"

namespace qb::test {

class CountedClipsHost final : public SelectionHost {
 public:
  CountedClipsHost(std::shared_ptr<const SelectionHost> inner, std::function<void()> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}

  bool hotkey_enabled() const override { return inner_->hotkey_enabled(); }
  void add_pc_clip(std::string text) const override { inner_->add_pc_clip(std::move(text)); }
  void publish_status() const override { inner_->publish_status(); }
  void pc_clips_changed() const override {
    inner_->pc_clips_changed();
    count_();
  }
  bool phone_linked() const override { return inner_->phone_linked(); }
  std::atomic<bool>& busy() const override { return inner_->busy(); }

 private:
  std::shared_ptr<const SelectionHost> inner_;
  std::function<void()> count_;
};

}  // namespace qb::test
