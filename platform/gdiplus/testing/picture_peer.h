// Test support: pictures written by Pillow (platform/gdiplus/image_peer.py) and read back by
// stb_image, the two independent peers of the imaging and photo tests.
#pragma once

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"

namespace sorvan::testing {

// The bytes of the picture Pillow writes for "FORMAT MODE WIDTH HEIGHT [OPTION=VALUE...]".
inline std::string MakeTestPicture(const std::string& spec) {
    const std::vector<std::string> lines =
        RunPythonPeer(SORVAN_PYTHON3, SORVAN_IMAGE_PEER, "make " + spec + "\n");
    if (lines.size() != 1 || lines[0].rfind("error", 0) == 0) {
        ADD_FAILURE() << "the peer made no " << spec << ": " << (lines.empty() ? "" : lines[0]);
        return {};
    }
    return PeerUnhex(lines[0]);
}

struct StbPicture {
    int width = 0;
    int height = 0;
    bool ok = false;
};

// The size stb_image reads from the bytes; ok false when it reads no picture.
inline StbPicture ReadWithStb(const std::string& bytes) {
    StbPicture picture;
    int channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                              &picture.width, &picture.height, &channels, 3);
    picture.ok = pixels != nullptr;
    stbi_image_free(pixels);
    return picture;
}

}  // namespace sorvan::testing
