#pragma once

// A private CUPS scheduler for tests: configuration, Unix socket, spool and logs in a fresh
// temporary folder; CUPS_SERVER points libcups (and lpadmin) at its socket while it lives.
// Queues print through a capture backend that writes each job's document to a file, so a test
// reads back exactly what the scheduler received. The queue model "recibo" is a small PPD of
// an 80 mm receipt printer at 203 dpi (576 printable pixels, sheets of 100 mm, 799 rows).
//
//   pratovia::testing::CupsPrivado cups;
//   ASSERT_TRUE(cups.iniciado()) << cups.erro();
//   ASSERT_TRUE(cups.adicionar_fila("Caixa", pratovia::testing::ModeloFila::recibo));
//   ... print on "Caixa" ...
//   auto documento = cups.esperar_captura("Caixa", 1);

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pratovia::testing {

enum class ModeloFila {
  recibo,     // the receipt PPD, capture backend
  raw,        // no driver, capture backend
  sem_porta,  // no driver and no device given
};

class CupsPrivado {
 public:
  CupsPrivado();
  ~CupsPrivado();
  CupsPrivado(const CupsPrivado&) = delete;
  CupsPrivado& operator=(const CupsPrivado&) = delete;

  // False when the scheduler did not come up (erro() says why) or cupsd is not installed.
  bool iniciado() const { return iniciado_; }
  const std::string& erro() const { return erro_; }
  const std::filesystem::path& pasta() const { return pasta_; }
  static bool disponivel();

  bool adicionar_fila(const std::string& nome, ModeloFila modelo);
  bool definir_predefinida(const std::string& nome);
  bool parar_fila(const std::string& nome);         // cupsdisable: the queue stops printing
  bool retomar_fila(const std::string& nome);       // cupsenable
  bool recusar_trabalhos(const std::string& nome);  // cupsreject: the queue takes no jobs

  // The document of the queue's n-th captured job (from 1), once the backend has written it.
  std::optional<std::string> esperar_captura(
      const std::string& fila, int n,
      std::chrono::milliseconds limite = std::chrono::seconds(20)) const;
  // How many jobs of the queue have been captured so far.
  int capturas(const std::string& fila) const;

  // The scheduler's error log (for failure messages).
  std::string registo() const;

 private:
  int correr(const std::vector<std::string>& argumentos) const;
  std::filesystem::path pasta_;
  pid_t pid_ = -1;
  bool iniciado_ = false;
  std::string erro_;
  std::optional<std::string> cups_server_antes_;
};

// One scheduler for a whole test suite: `Suite::preparar(cups)` sets its queues up once, and
// every test of the suite stops at once, saying why, when the scheduler or that set-up failed.
template <typename Suite>
class SuiteComCups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cups_ = new CupsPrivado;
    if (cups_->iniciado() && !Suite::preparar(*cups_))
      erro_ = "lpadmin failed: " + cups_->registo();
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(cups_->iniciado()) << cups_->erro();
    ASSERT_TRUE(erro_.empty()) << erro_;
  }

  static inline CupsPrivado* cups_ = nullptr;
  static inline std::string erro_;
};

}  // namespace pratovia::testing
