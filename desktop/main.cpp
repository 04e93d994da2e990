#include "desktop/entrada.hpp"
#include "platform/descritores.hpp"
#include "platform/pastas_privadas.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: every file and folder the program, its web view and its
  // dashboard child create is the user's alone.
  pratovia::plataforma::restringir_mascara();
  // The soft open-file limit (1024 in a usual session) up to the hard one, so that a flood of
  // connections cannot starve the rest of the program, and the reserve that GLib's
  // synchronous calls draw on, taken while descriptors are plenty.
  (void)pratovia::plataforma::elevar_limite_descritores();
  pratovia::plataforma::preparar_descritores_para_glib();
  return pratovia::desktop::executar(argc, argv);
}
