#include <cstdio>

int main() {
    std::printf("palvorin-driver %s\n", PALVORIN_VERSION);
    return 0;
}
