#pragma once

#include <cstddef>
#include <string_view>

namespace palvorin::driver {

// A byte sink towards the controller. `write` returns how many bytes it wrote
// and may throw; a short count or an exception leaves the delivery uncertain.
class Transport {
public:
    virtual ~Transport() = default;
    virtual std::size_t write(std::string_view bytes) = 0;
};

}  // namespace palvorin::driver
