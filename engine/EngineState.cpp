#include "EngineState.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace standin {

namespace {

std::string describe(const std::vector<ImageInfo>& images) {
    nlohmann::json list = nlohmann::json::array();
    for (const ImageInfo& image : images) {
        list.push_back(
            {{"width", image.width}, {"height", image.height}, {"channels", image.channels}});
    }
    const nlohmann::json result = {{"engine", "stand-in"},
                                   {"recognised", false},
                                   {"images", std::move(list)},
                                   {"plates", nlohmann::json::array()}};
    return result.dump();
}

}  // namespace

bool EngineState::runInference() {
    if (pending_.empty()) {
        return false;
    }
    const std::chrono::duration<double, std::milli> perImage(config_.simulatedMsPerImage);
    if (perImage.count() > 0) {
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            std::this_thread::sleep_for(perImage);
        }
    }
    // The text is built before anything changes, so a failure leaves the
    // pending images and the previous result as they were.
    resultJson_ = describe(pending_);
    pending_.clear();
    return true;
}

}  // namespace standin
