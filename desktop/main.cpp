#include "desktop/entrada.hpp"

int main(int argc, char** argv) {
  return pratovia::desktop::executar(argc, argv);
}
