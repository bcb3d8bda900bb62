/*
 * Builds rotations and applies them to points. rotate multiplies its matrix on the right, so a
 * later rotation acts on a point before the earlier ones do.
 */
#include "controller/preview_geometry.hpp"

#include <cmath>

namespace preview {
namespace {

constexpr float kPi = 3.1415927f;

}  // namespace

void Mat4::multiply(const Mat4& other) {
    // Every sum reads the old elements of this matrix, so the product is collected apart and
    // copied over at the end.
    Mat4 result;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += at(r, k) * other.at(k, c);
            result.m[4 * c + r] = sum;
        }
    }
    *this = result;
}

void Mat4::rotate(float degrees, Vec3 axis) {
    const float length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    Mat4 rotation;
    // Normalising would divide by zero here.
    if (length == 0.0f) {
        for (int c = 0; c < 3; ++c) {
            for (int r = 0; r < 3; ++r) rotation.m[4 * c + r] = 0.0f;
        }
    } else {
        const float x = axis.x / length;
        const float y = axis.y / length;
        const float z = axis.z / length;
        const float radians = degrees * kPi / 180.0f;
        const float c = std::cos(radians);
        const float s = std::sin(radians);
        const float t = 1.0f - c;
        // Columns of the rotation part.
        rotation.m[0] = x * x * t + c;
        // For 90 degrees about +X, c is 0 and s and t are 1, so m[6] is 1, m[9] is -1 and (0, 1,
        // 0) turns to (0, 0, 1).
        rotation.m[1] = y * x * t + z * s;
        rotation.m[2] = x * z * t - y * s;
        rotation.m[4] = x * y * t - z * s;
        rotation.m[5] = y * y * t + c;
        rotation.m[6] = y * z * t + x * s;
        rotation.m[8] = x * z * t + y * s;
        rotation.m[9] = y * z * t - x * s;
        rotation.m[10] = z * z * t + c;
    }
    multiply(rotation);
}

Vec3 Mat4::transform(Vec3 p) const {
    const float v[4] = {p.x, p.y, p.z, 1.0f};
    float out[4];
    for (int r = 0; r < 4; ++r) {
        out[r] = 0.0f;
        for (int c = 0; c < 4; ++c) out[r] += at(r, c) * v[c];
    }
    const float w = out[3] == 0.0f ? 1.0f : out[3];
    return {out[0] / w, out[1] / w, out[2] / w};
}

}  // namespace preview
