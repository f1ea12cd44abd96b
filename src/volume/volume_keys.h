// VolumeKeys takes over the three media volume keys through a KeyTap: it asks
// its owner whether to handle each press and removes the presses it handles,
// together with their key-ups. Main thread only.
#pragma once

#include "volume/key_tap.h"
#include "volume/volume_state.h"

#include <functional>
#include <memory>
#include <unordered_set>

namespace kesh {

class VolumeKeys {
 public:
  // (key, fine) -> handled. fine is true while Shift and Option are both held.
  using OnKey = std::function<bool(VolumeKey, bool)>;

  // A stopped interceptor; the tap is installed by start().
  VolumeKeys(std::unique_ptr<KeyTap> tap, OnKey onKey);
  ~VolumeKeys();
  VolumeKeys(const VolumeKeys&) = delete;
  VolumeKeys& operator=(const VolumeKeys&) = delete;

  // Installs the tap unless it is already working; true when it works afterwards.
  bool start();
  // Removes the tap and forgets the swallowed keys.
  void stop();
  bool active() const;

  // Decides one event: true removes it from the stream.
  bool handle(const AuxKeyEvent& event);

  // The hook itself, for what the desktop said about it; null without one.
  KeyTap* tap() const { return tap_.get(); }

  // Keys whose last key-down was removed and whose key-up has not come yet.
  const std::unordered_set<VolumeKey>& swallowed() const { return swallowed_; }

 private:
  std::unique_ptr<KeyTap> tap_;
  OnKey onKey_;
  bool installed_ = false;
  std::unordered_set<VolumeKey> swallowed_;
};

}  // namespace kesh
