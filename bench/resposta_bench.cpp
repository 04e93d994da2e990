// Reading the cloud id and the error message out of a large reply, against a tree of it.
//
//   resposta_bench [MiB ...]   (default: 4 64 256)
//
// For each size, two replies: an object whose records come before its "_id" and "message" at
// the very end (the whole text must be walked), and a list of the same records (what a
// misbehaving cloud sends; no id in it). Each is read by extrair_id_cloud and
// mensagem_erro_resposta, then by the peer in the same run: nlohmann::json::parse of the whole
// body, the tree the sync read replies with before. Lines:
//
//   objeto 64 MiB: 0.197 s, pico +0.0 MiB; arvore: 0.917 s, pico +619.6 MiB;
//   ratio 0.2147 tempo, 0.0000 pico
//
// (one line each), with each ratio ours / the tree's (the peak is VmHWM over VmRSS before the
// reading). The tree is skipped when the machine has less than 40 times the body available.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sincronizacao/ids_locais.hpp"

namespace {

using namespace pratovia;
using Cronometro = std::chrono::steady_clock;

constexpr double MIB = 1024.0 * 1024.0;

// A figure of /proc/self/status or /proc/meminfo, in bytes.
std::size_t figura(const char* ficheiro, std::string_view campo) {
  std::ifstream f(ficheiro);
  std::string linha;
  while (std::getline(f, linha)) {
    if (linha.starts_with(campo) && linha.size() > campo.size() && linha[campo.size()] == ':')
      return std::stoull(linha.substr(campo.size() + 1)) * 1024;
  }
  std::fprintf(stderr, "resposta_bench: no %.*s in %s\n", static_cast<int>(campo.size()),
               campo.data(), ficheiro);
  std::exit(1);
}

struct Medida {
  double segundos = 0;
  double pico_mib = 0;  // above what the process held before
};

template <class F>
Medida medir(F&& f) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const std::size_t antes = figura("/proc/self/status", "VmRSS");
  const auto inicio = Cronometro::now();
  f();
  const double segundos = std::chrono::duration<double>(Cronometro::now() - inicio).count();
  const std::size_t pico = figura("/proc/self/status", "VmHWM");
  return {segundos, pico > antes ? static_cast<double>(pico - antes) / MIB : 0.0};
}

// Records of a restaurant's orders, `bytes` long at least.
std::string registos(std::size_t bytes) {
  std::string texto;
  texto.reserve(bytes + 256);
  for (std::size_t i = 0; texto.size() < bytes; ++i) {
    if (i) texto += ',';
    texto += fmt::format(
        R"({{"_id":"p{}","mesa":{},"itens":[{{"produto":"bitoque \u00e0 casa","qtd":2}}],"total":{}.5,"pago":true}})",
        i, i % 40, i % 97);
  }
  return texto;
}

void comparar(const char* forma, std::size_t mib, const std::string& corpo) {
  std::optional<std::string> id;
  std::string mensagem;
  const Medida nossa = medir([&] {
    id = extrair_id_cloud(corpo);
    mensagem = mensagem_erro_resposta(corpo);
  });
  if (figura("/proc/meminfo", "MemAvailable") < 40 * corpo.size()) {
    fmt::print("{} {} MiB: {:.3f} s, pico +{:.1f} MiB; arvore: skipped (not enough memory)\n",
               forma, mib, nossa.segundos, nossa.pico_mib);
    return;
  }
  std::optional<std::string> id_arvore;
  const Medida arvore = medir([&] {
    const auto valor = nlohmann::json::parse(corpo, nullptr, false);
    if (valor.is_object() && valor.contains("_id")) id_arvore = valor["_id"].get<std::string>();
  });
  if (id != id_arvore) {
    std::fprintf(stderr, "resposta_bench: the readings disagree on the id\n");
    std::exit(1);
  }
  fmt::print(
      "{} {} MiB: {:.3f} s, pico +{:.1f} MiB; arvore: {:.3f} s, pico +{:.1f} MiB; "
      "ratio {:.4f} tempo, {:.4f} pico\n",
      forma, mib, nossa.segundos, nossa.pico_mib, arvore.segundos, arvore.pico_mib,
      nossa.segundos / arvore.segundos, nossa.pico_mib / std::max(arvore.pico_mib, 0.1));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> tamanhos;
  for (int i = 1; i < argc; ++i) tamanhos.push_back(std::strtoull(argv[i], nullptr, 10));
  if (tamanhos.empty()) tamanhos = {4, 64, 256};
  for (const std::size_t mib : tamanhos) {
    const std::size_t bytes = mib * 1024 * 1024;
    {
      std::string corpo = R"({"pedidos":[)" + registos(bytes);
      corpo += R"(],"message":"criado","_id":"o id"})";
      comparar("objeto", mib, corpo);
    }
    {
      const std::string corpo = "[" + registos(bytes) + "]";
      comparar("lista ", mib, corpo);
    }
  }
}
