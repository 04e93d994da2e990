#include "desktop/entrada.hpp"
#include "platform/pastas_privadas.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: every file and folder the program, its web view and its
  // dashboard child create is the user's alone.
  pratovia::plataforma::restringir_mascara();
  return pratovia::desktop::executar(argc, argv);
}
