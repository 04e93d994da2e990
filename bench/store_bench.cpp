// The local store against the disk it lives on.
//
//   store_bench [--pequeno] [--pasta DIR]
//
// 1. Durable enqueues per second (each one commits the operation and then its log record)
//    against a plain loop that writes the same record text with pwrite + fsync, in the same
//    folder, in the same run.
// 2. The time to open a store of 100,000 operations after an unclean close (a child process
//    fills it and dies without closing), against opening the same store after a clean close
//    and against reading the whole file once.
// 3. The status summary and the pending listing (limit 1000) of a store of 100,000 operations of
//    which 100 are pending and the rest synchronised, and of one of 10,000: the two sizes
//    should cost the same, since neither reads the synchronised history (each figure is the
//    median of 21 calls on a store opened afresh, after its first summary).
// --pequeno scales them down (for a quick check); the folder defaults to ./store_bench_dados
// (a tmpfs /tmp would make every fsync free).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/armazenamento/armazenamento.hpp"

namespace {

using namespace pratovia;
using Relogio = std::chrono::steady_clock;

double segundos(Relogio::duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] void falhar(std::string_view o_que, std::string_view porque) {
  std::fprintf(stderr, "store_bench: %.*s: %.*s\n", static_cast<int>(o_que.size()), o_que.data(),
               static_cast<int>(porque.size()), porque.data());
  std::exit(1);
}

NovaOperacao operacao_exemplo(std::uint64_t i) {
  NovaOperacao n;
  n.tipo = "venda";
  n.entidade = "pedido";
  n.rota = "/api/pedidos";
  n.payload = {
      {"mesa", i % 40}, {"itens", {{{"produto", "bitoque"}, {"qtd", 2}}}}, {"total", 23.5}};
  n.utilizador_id = "u1";
  n.chave_idempotencia = "chave-" + std::to_string(i);
  return n;
}

Armazenamento abrir(const std::filesystem::path& pasta) {
  auto a = abrir_armazenamento(pasta);
  if (!a)
    falhar("abrir", a.error().mensagem + (a.error().causa ? ": " + a.error().causa->mensagem : ""));
  return std::move(*a);
}

// Enqueues per second through the store.
double medir_enfileirar(const std::filesystem::path& pasta, std::uint64_t n, std::string& registo) {
  std::filesystem::remove_all(pasta);
  auto a = abrir(pasta);
  const auto inicio = Relogio::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto o = enfileirar_operacao(a, operacao_exemplo(i));
    if (!o) falhar("enfileirar", o.error().mensagem);
    if (i == 0) registo = operacao_para_json(*o).value();
  }
  return static_cast<double>(n) / segundos(Relogio::now() - inicio);
}

// The same number of records written with pwrite + fsync, one after the other.
double medir_ciclo_simples(const std::filesystem::path& pasta, std::uint64_t n,
                           const std::string& registo) {
  std::filesystem::create_directories(pasta);
  const auto caminho = pasta / "simples.dat";
  const int fd = ::open(caminho.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) falhar("open", caminho.string());
  const auto inicio = Relogio::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    const off_t pos = static_cast<off_t>(i * registo.size());
    if (::pwrite(fd, registo.data(), registo.size(), pos) != static_cast<ssize_t>(registo.size()))
      falhar("pwrite", caminho.string());
    if (::fsync(fd) != 0) falhar("fsync", caminho.string());
  }
  const double taxa = static_cast<double>(n) / segundos(Relogio::now() - inicio);
  ::close(fd);
  std::filesystem::remove(caminho);
  return taxa;
}

// Writes operations 1 to `n` straight into the tables in batches of 1000, each in the state
// `estado_de` gives it. False when a step fails.
template <class EstadoDe>
bool encher_tabelas(const Armazenamento& a, std::uint64_t n, EstadoDe estado_de) {
  constexpr std::uint64_t lote = 1000;
  for (std::uint64_t inicio = 0; inicio < n; inicio += lote) {
    auto tx = a.base_dados.begin_write();
    if (!tx) return false;
    {
      auto outbox = tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
      if (!outbox) return false;
      for (std::uint64_t i = inicio; i < std::min(n, inicio + lote); ++i) {
        const auto nova = operacao_exemplo(i);
        Operacao o;
        o.id = i + 1;
        o.tipo = nova.tipo;
        o.entidade = nova.entidade;
        o.metodo = nova.metodo;
        o.rota = nova.rota;
        o.payload = nova.payload;
        o.utilizador_id = nova.utilizador_id;
        o.chave_idempotencia = nova.chave_idempotencia;
        o.estado = estado_de(o.id);
        o.criado_em = o.atualizado_em = "2026-03-01T12:00:00.120+00:00";
        if (!outbox->insert(o.id, operacao_para_json(o).value())) return false;
      }
    }
    {
      auto meta = tx->open_table<zorv::StrType, zorv::U64Type>(TABELA_META);
      if (!meta || !meta->insert(META_PROXIMO_ID, std::min(n, inicio + lote) + 1)) return false;
    }
    if (!std::move(*tx).commit()) return false;
  }
  return true;
}

// A child fills the store with `n` operations in batches and dies without closing it.
void encher_e_morrer(const std::filesystem::path& pasta, std::uint64_t n) {
  std::filesystem::remove_all(pasta);
  const pid_t filho = ::fork();
  if (filho < 0) falhar("fork", "");
  if (filho == 0) {
    auto a = abrir(pasta);
    if (!encher_tabelas(a, n, [](std::uint64_t) { return "pendente"; })) ::_exit(2);
    ::_exit(0);  // no destructors: the file stays marked in use
  }
  int estado = 0;
  if (::waitpid(filho, &estado, 0) != filho || !WIFEXITED(estado) || WEXITSTATUS(estado) != 0)
    falhar("encher", "the child failed");
}

double medir_abrir(const std::filesystem::path& pasta, std::uint64_t n_esperado) {
  const auto inicio = Relogio::now();
  auto a = abrir(pasta);
  const double s = segundos(Relogio::now() - inicio);
  auto r = resumo_fila(a, false);
  if (!r || r->pendentes != n_esperado) falhar("abrir", "the reopened store lost operations");
  return s;
}

double medir_leitura(const std::filesystem::path& ficheiro) {
  const int fd = ::open(ficheiro.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) falhar("open", ficheiro.string());
  std::vector<char> bloco(1 << 20);
  const auto inicio = Relogio::now();
  while (::read(fd, bloco.data(), bloco.size()) > 0) {
  }
  const double s = segundos(Relogio::now() - inicio);
  ::close(fd);
  return s;
}

// Median of `vezes` timings of `f`, in milliseconds.
template <class F>
double mediana_ms(int vezes, F&& f) {
  std::vector<double> tempos;
  for (int i = 0; i < vezes; ++i) {
    const auto inicio = Relogio::now();
    f();
    tempos.push_back(segundos(Relogio::now() - inicio) * 1000);
  }
  std::sort(tempos.begin(), tempos.end());
  return tempos[tempos.size() / 2];
}

// The status summary and the pending listing of a store of `n` operations, `pendentes` of them
// pending and spread over the history, the rest synchronised: timed on a store opened afresh,
// after its first summary.
void medir_fila(const std::filesystem::path& pasta, std::uint64_t n, std::uint64_t pendentes) {
  std::filesystem::remove_all(pasta);
  const std::uint64_t passo = n / pendentes;
  {
    auto a = abrir(pasta);
    const auto estado_de = [&](std::uint64_t id) {
      return id % passo == 0 && id / passo <= pendentes ? "pendente" : "sincronizado";
    };
    if (!encher_tabelas(a, n, estado_de)) falhar("encher", "writing the operations failed");
  }
  auto a = abrir(pasta);
  const auto resumo = [&] {
    auto r = resumo_fila(a, false);
    if (!r || r->pendentes != pendentes || r->sincronizadas != n - pendentes)
      falhar("resumo_fila", r ? "wrong counts" : r.error().mensagem);
  };
  const auto listagem = [&] {
    auto l = listar_pendentes(a, 1000);
    if (!l || l->size() != pendentes)
      falhar("listar_pendentes", l ? "wrong length" : l.error().mensagem);
  };
  resumo();
  const double x = mediana_ms(21, resumo);
  const double y = mediana_ms(21, listagem);
  const auto n_ = static_cast<unsigned long long>(n);
  const auto p_ = static_cast<unsigned long long>(pendentes);
  std::printf("summary of %llu operations (%llu pending): %.3f ms\n", n_, p_, x);
  std::printf("pending listing of %llu operations (%llu pending): %.3f ms\n", n_, p_, y);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool pequeno = false;
  std::filesystem::path pasta = "store_bench_dados";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--pequeno") {
      pequeno = true;
    } else if (arg == "--pasta" && i + 1 < argc) {
      pasta = argv[++i];
    } else {
      std::fprintf(stderr, "usage: store_bench [--pequeno] [--pasta DIR]\n");
      return 2;
    }
  }
  const std::uint64_t n_enfileirar = pequeno ? 50 : 1000;
  const std::uint64_t n_abrir = pequeno ? 2000 : 100000;
  const std::uint64_t n_fila_grande = pequeno ? 10000 : 100000;
  const std::uint64_t n_fila_pequena = n_fila_grande / 10;
  std::filesystem::create_directories(pasta);

  medir_fila(pasta / "fila-grande", n_fila_grande, 100);
  medir_fila(pasta / "fila-pequena", n_fila_pequena, 100);
  std::filesystem::remove_all(pasta / "fila-grande");
  std::filesystem::remove_all(pasta / "fila-pequena");

  std::string registo;
  const double loja = medir_enfileirar(pasta / "fila", n_enfileirar, registo);
  const double simples = medir_ciclo_simples(pasta, n_enfileirar, registo);
  std::printf(
      "enqueue: %llu durable enqueues, %.1f/s; pwrite+fsync loop of the same %zu-byte record: "
      "%.1f/s\n",
      static_cast<unsigned long long>(n_enfileirar), loja, registo.size(), simples);
  std::printf("enqueue ratio (store / pwrite+fsync): %.2fx\n", loja / simples);

  const auto pasta_abrir = pasta / "abrir";
  encher_e_morrer(pasta_abrir, n_abrir);
  const auto ficheiro = pasta_abrir / NOME_FICHEIRO_DADOS;
  const double tamanho_mb = static_cast<double>(std::filesystem::file_size(ficheiro)) / (1 << 20);
  const double sujo = medir_abrir(pasta_abrir, n_abrir);  // repairs, then closes cleanly
  const double limpo = medir_abrir(pasta_abrir, n_abrir);
  const double leitura = medir_leitura(ficheiro);
  std::printf(
      "open of %llu operations (%.1f MiB): after an unclean close %.3f s, after a clean close %.3f "
      "s, reading the file once %.3f s\n",
      static_cast<unsigned long long>(n_abrir), tamanho_mb, sujo, limpo, leitura);
  std::printf("open ratios: unclean / clean %.2fx, unclean / file read %.2fx\n", sujo / limpo,
              sujo / leitura);
  std::filesystem::remove_all(pasta);
  return 0;
}
