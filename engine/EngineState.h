// One stand-in engine object: everything a handle refers to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "EngineConfig.h"
#include "ImageDecoding.h"
#include "Tavrix2.h"

namespace standin {

class EngineState {
  public:
    explicit EngineState(const EngineConfig& config) : config_(config) {}

    void setSettings(const Tavrix2Setting& settings) { settings_ = settings; }

    void addImage(const ImageInfo& image) { pending_.push_back(image); }

    // Sleeps the simulated time for each pending image, then makes them the
    // result and clears the pending list. False, changing nothing, when
    // nothing is pending.
    bool runInference();

    // Text of the last successful inference; empty before the first.
    const std::optional<std::string>& resultJson() const { return resultJson_; }

  private:
    EngineConfig config_;
    Tavrix2Setting settings_;
    std::vector<ImageInfo> pending_;
    std::optional<std::string> resultJson_;
};

}  // namespace standin
