#include <cstdio>

int main() {
  std::puts("zandro-engine 2.0.0");
  return 0;
}
