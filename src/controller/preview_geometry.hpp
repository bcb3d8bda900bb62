#pragma once

// Small float geometry of the motion preview: points and 4x4 transforms.

namespace preview {

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    bool operator==(const Vec3&) const = default;
};

// 4x4 float matrix stored column by column: element (row r, column c) at
// index 4c + r.
struct Mat4 {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    static Mat4 Identity() { return Mat4{}; }

    float at(int row, int column) const { return m[4 * column + row]; }
    // this = this * other.
    void multiply(const Mat4& other);
    // Multiplies on the right by the right-handed rotation of `degrees`
    // about the normalised `axis`; a zero axis gives a zero rotation part.
    void rotate(float degrees, Vec3 axis);
    // M * (p, 1), divided by the resulting fourth component (0 counts as 1).
    Vec3 transform(Vec3 p) const;
};

}  // namespace preview
