// The five C entry points. Each catches everything: no exception may leave the
// library. What an unexpected failure (in practice std::bad_alloc) turns into:
//   Tavrix2Init       null handle, code 5 (no engine object could be made)
//   Tavrix2Settings   3 (the settings could not be kept)
//   lumo2AddImage     12 (no room to hold the image)
//   lumo2inference    3 (the inference failed)
//   lumo2GetResultJSON cannot fail that way: it only copies a finished text.
#include <cstring>
#include <memory>

#include "EngineConfig.h"
#include "EngineState.h"
#include "ImageDecoding.h"
#include "Tavrix2.h"
#include "Tavrix2Errors.h"

#define TAVRIX2_EXPORT __attribute__((visibility("default")))

namespace {

using TAVRIX2::Tavrix2Errors;

constexpr std::int32_t code(Tavrix2Errors e) {
    return static_cast<std::int32_t>(e);
}

standin::EngineState* engineOf(Tavrix2Object object) {
    return static_cast<standin::EngineState*>(object);
}

}  // namespace

extern "C" {

TAVRIX2_EXPORT Tavrix2Object Tavrix2Init(const char* pathConfig, std::int32_t* error) {
    auto fail = [error](Tavrix2Errors e) -> Tavrix2Object {
        if (error != nullptr) {
            *error = code(e);
        }
        return nullptr;
    };
    try {
        if (pathConfig == nullptr) {
            return fail(Tavrix2Errors::TVX_CONFIGNOTFOUNDORDAMAGED);
        }
        const std::optional<standin::EngineConfig> config = standin::readEngineConfig(pathConfig);
        if (!config) {
            return fail(Tavrix2Errors::TVX_CONFIGNOTFOUNDORDAMAGED);
        }
        // Engine objects live until the process ends: there is no release call.
        return new standin::EngineState(*config);
    } catch (...) {
        return fail(Tavrix2Errors::TVX_CONFIGNOTFOUNDORDAMAGED);
    }
}

TAVRIX2_EXPORT std::int32_t Tavrix2Settings(Tavrix2Object object, Tavrix2Setting settings) {
    if (object == nullptr) {
        return code(Tavrix2Errors::TVX_OBJECTNULL);
    }
    try {
        engineOf(object)->setSettings(settings);
        return code(Tavrix2Errors::TVX_OK);
    } catch (...) {
        return code(Tavrix2Errors::TVX_INFERENCEFAIL);
    }
}

TAVRIX2_EXPORT std::int32_t lumo2AddImage(Tavrix2Object object, const unsigned char* data,
                                          std::uint64_t size) {
    if (object == nullptr) {
        return code(Tavrix2Errors::TVX_OBJECTNULL);
    }
    try {
        const std::optional<standin::ImageInfo> image = standin::decodeImage(data, size);
        if (!image) {
            return code(Tavrix2Errors::TVX_ADDIMGCANNTDECODE);
        }
        engineOf(object)->addImage(*image);
        return code(Tavrix2Errors::TVX_OK);
    } catch (...) {
        return code(Tavrix2Errors::TVX_ADDIMGBUFFERFULL);
    }
}

TAVRIX2_EXPORT std::int32_t lumo2inference(Tavrix2Object object) {
    if (object == nullptr) {
        return code(Tavrix2Errors::TVX_OBJECTNULL);
    }
    try {
        return engineOf(object)->runInference() ? code(Tavrix2Errors::TVX_OK)
                                                : code(Tavrix2Errors::TVX_NOIMAGES);
    } catch (...) {
        return code(Tavrix2Errors::TVX_INFERENCEFAIL);
    }
}

TAVRIX2_EXPORT std::int32_t lumo2GetResultJSON(Tavrix2Object object, char* buffer,
                                               std::int32_t capacity) {
    if (object == nullptr) {
        return code(Tavrix2Errors::TVX_OBJECTNULL);
    }
    const std::optional<std::string>& text = engineOf(object)->resultJson();
    if (!text) {
        return code(Tavrix2Errors::TVX_NOIMAGES);
    }
    // Nothing is written unless the text and its NUL fit.
    if (buffer == nullptr || capacity <= 0 || text->size() >= static_cast<std::size_t>(capacity)) {
        return code(Tavrix2Errors::TVX_OUTJSONBUFFERSMALL);
    }
    std::memcpy(buffer, text->c_str(), text->size() + 1);
    return code(Tavrix2Errors::TVX_OK);
}

}  // extern "C"
