// Writes the fuzz corpus seeds: each type's example, behind its type's number.
#include <cstdio>
#include <fstream>
#include <string>

#include "ipc/records/catalogue.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::size_t index = 0;
  velto::ipc::for_each_interface_type([&]<class T>() {
    std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(index) + ".json", std::ios::binary);
    out.put(static_cast<char>(index));
    out << velto::ipc::example_of(velto::ipc::type_name<T>());
    ++index;
  });
  return 0;
}
