// The reopen after a failed write, as the calls around it meet it: it never hangs a caller
// (a reader, a writer, the sync's listings from several threads), it waits for the old
// database's readers however long they take, reads go on while the disk stays full, writers
// that waited behind the failed commit get the reopened database, and a commit whose sync
// failed is never answered as stored nor leaves a file that cannot be read.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/armazenamento/indice_fila.hpp"
#include "tests/core/store/escrita_falhada.hpp"
#include "tests/support/captura_log.hpp"
#include "tests/support/forwarding_backend.hpp"
#include "tests/support/montagem_propria.hpp"
#include "tests/support/vigia.hpp"

namespace pratovia::testing {
namespace {

using namespace escrita_falhada;
using namespace std::chrono_literals;
using zorv::test::MemoryStore;

std::string texto_de(const Erro& e) {
  return e.mensagem + (e.causa ? " / " + e.causa->mensagem : "");
}

// Every call of the listings and the summary that the sync and the HTTP API make; empty when
// all answered, else what failed.
std::string leituras(const Armazenamento& a) {
  std::string falhas;
  const auto ver = [&](const char* nome, const auto& r) {
    if (!r) falhas += fmt::format("{}: {}; ", nome, texto_de(r.error()));
  };
  ver("listar_pendentes", listar_pendentes(a, 1000));
  ver("resumo_fila", resumo_fila(a, false));
  ver("listar_por_estado", listar_por_estado(a, ESTADO_PENDENTE, 1000));
  ver("listar_historico", listar_historico(a, std::nullopt, 1000));
  ver("ler_ids_locais", ler_ids_locais(a));
  ver("ler_cache", ler_cache(a, "menu"));
  ver("ler_ultima_sincronizacao", ler_ultima_sincronizacao(a));
  return falhas;
}

TEST(Reabertura, AfterAFailedReopenEveryCallReturnsFromManyThreadsAtOnce) {
  log::Captura captura;
  StoreEmMemoria s;
  Armazenamento a = s.abrir();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(enfileirar(a, fmt::format("antes {}", i)));
  ASSERT_TRUE(guardar_cache(a, "menu", nlohmann::json{{"itens", 3}}));
  ASSERT_TRUE(guardar_id_local(a, "local_1", "c1"));

  // The disk fills: the enqueue fails and so does the reopen it runs at once.
  s.ficheiro.set_full(true);
  ASSERT_FALSE(enfileirar(a, "falhada"));
  ASSERT_EQ(captura.com_mensagem(REABERTURA_FALHADA).size(), 1u);
  // Reads go on with the database as it is.
  EXPECT_EQ(leituras(a), "") << "while the disk is full";

  // Room again, and the retry interval has passed: the first write reopens; the listings of
  // the sync worker and of the status route, enqueues and cache writes all run at once.
  s.ficheiro.set_full(false);
  s.relogio.avancar(INTERVALO_REABERTURA);
  constexpr int FIOS = 8, VOLTAS = 10;
  std::atomic<int> prontos{0};
  std::mutex guarda;
  std::vector<std::string> falhas;
  {
    Vigia vigia("the store's calls after a failed reopen", PRAZO);
    std::vector<std::thread> fios;
    for (int f = 0; f < FIOS; ++f) {
      fios.emplace_back([&, f] {
        ++prontos;
        while (prontos < FIOS) std::this_thread::yield();
        for (int v = 0; v < VOLTAS; ++v) {
          std::string erro = leituras(a);
          if (auto r = enfileirar(a, fmt::format("depois {} {}", f, v)); !r)
            erro += "enfileirar: " + texto_de(r.error()) + "; ";
          if (auto r = guardar_cache(a, fmt::format("c{}-{}", f, v), nlohmann::json{{"v", v}}); !r)
            erro += "guardar_cache: " + texto_de(r.error()) + "; ";
          if (!erro.empty()) {
            std::lock_guard lock(guarda);
            falhas.push_back(fmt::format("thread {} round {}: {}", f, v, erro));
          }
        }
      });
    }
    for (auto& t : fios) t.join();
  }
  EXPECT_EQ(falhas, std::vector<std::string>{});
  EXPECT_EQ(guardadas(a).size(), 20u + FIOS * VOLTAS);
  EXPECT_EQ(guardadas(a).count("falhada"), 0u);
  EXPECT_EQ(captura.com_mensagem(REABERTA).size(), 1u);
}

// A file on disk whose next write can be made to fail (ENOSPC), once.
class EscritaQueFalha final : public zorv::test::ForwardingBackend {
 public:
  EscritaQueFalha(std::unique_ptr<zorv::Backend> ficheiro,
                  std::shared_ptr<std::atomic<bool>> falhar)
      : ForwardingBackend(std::move(ficheiro)), falhar_(std::move(falhar)) {}

  std::expected<void, zorv::IoError> write(std::uint64_t offset,
                                           std::span<const std::uint8_t> data) override {
    if (falhar_->exchange(false)) return std::unexpected(zorv::io_error_from_errno(ENOSPC));
    return ForwardingBackend::write(offset, data);
  }
  std::expected<void, zorv::IoError> write_gather(
      std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) override {
    if (falhar_->exchange(false)) return std::unexpected(zorv::io_error_from_errno(ENOSPC));
    return ForwardingBackend::write_gather(offset, pieces);
  }

 private:
  std::shared_ptr<std::atomic<bool>> falhar_;
};

class ReaberturaComLeitor : public ::testing::TestWithParam<std::chrono::milliseconds> {};

// The reader lets go a few hundred ms after the failed write, or later than any fixed wait
// would allow: the reopen goes through once it has, on the real file and its lock.
TEST_P(ReaberturaComLeitor, TheReopenSucceedsOnceTheOldReaderLetsGo) {
  const auto retem = GetParam();
  log::Captura captura;
  PastaTemporaria pasta;
  RelogioManual relogio;
  auto falhar = std::make_shared<std::atomic<bool>>(false);
  auto aberto = abrir_armazenamento(
      pasta.caminho(), relogio.relogio(),
      [falhar](const std::filesystem::path& caminho)
          -> std::expected<std::unique_ptr<zorv::Backend>, zorv::DatabaseError> {
        auto f = zorv::FileBackend::open_path(caminho);
        if (!f) return std::unexpected(f.error());
        return std::make_unique<EscritaQueFalha>(std::move(*f), falhar);
      });
  ASSERT_TRUE(aberto) << texto_de(aberto.error());
  const Armazenamento a = std::move(*aberto);
  ASSERT_TRUE(enfileirar(a, "antes"));

  Vigia vigia("the reopen behind a reader", PRAZO);
  std::promise<void> lendo, armada;
  std::thread leitor([&] {
    auto rx = a.base_dados.begin_read().value();
    auto outbox = rx.open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
    EXPECT_TRUE(outbox);
    lendo.set_value();
    // Holds its transaction until this long after the write has failed.
    armada.get_future().wait();
    while (falhar->load()) std::this_thread::yield();
    std::this_thread::sleep_for(retem);
  });
  lendo.get_future().wait();
  *falhar = true;
  armada.set_value();
  auto falhada = enfileirar(a, "falhada");
  leitor.join();
  EXPECT_FALSE(falhada) << "its commit failed";

  auto depois = enfileirar(a, "depois");
  ASSERT_TRUE(depois) << texto_de(depois.error());
  EXPECT_EQ(guardadas(a), (std::multiset<std::string>{"antes", "depois"}));
  EXPECT_EQ(captura.com_mensagem(REABERTURA_FALHADA).size(), 0u);
  EXPECT_EQ(captura.com_mensagem(REABERTA).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reabertura, ReaberturaComLeitor, ::testing::Values(300ms, 2500ms),
                         [](const auto& info) { return fmt::format("{}ms", info.param.count()); });

TEST(Reabertura, AWriterThatWaitedBehindTheFailedCommitGetsTheReopenedDatabase) {
  StoreEmMemoria s;
  Armazenamento a = s.abrir();
  ASSERT_TRUE(enfileirar(a, "antes"));

  Vigia vigia("the writer behind a failed commit", PRAZO);
  auto primeira = a.base_dados.begin_write();
  ASSERT_TRUE(primeira);
  {
    auto meta = primeira->open_table<zorv::StrType, zorv::U64Type>(TABELA_META);
    ASSERT_TRUE(meta);
    ASSERT_TRUE(meta->insert("contador", 7));
  }
  auto segunda = std::async(std::launch::async, [&] {
    return guardar_cache(a, "menu", nlohmann::json{{"itens", 3}});
  });
  while (a.base_dados.escritores_em_espera() == 0) std::this_thread::yield();
  s.ficheiro.fail_next_sync();
  ASSERT_FALSE(std::move(*primeira).commit());

  auto r = segunda.get();
  ASSERT_TRUE(r) << texto_de(r.error());
  auto menu = ler_cache(a, "menu");
  ASSERT_TRUE(menu);
  EXPECT_EQ(*menu, nlohmann::json({{"itens", 3}}));
}

// The data folder on a small tmpfs of the test's own, filled by the store itself.
class ReaberturaDiscoCheio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = montar_tmpfs_proprio(pasta_.caminho(), 3 << 20); !m) {
      if (montagem_obrigatoria()) FAIL() << "cannot mount the tmpfs: " << m.error();
      GTEST_SKIP() << "cannot mount the tmpfs: " << m.error();
    }
    montado_ = true;
  }
  void TearDown() override {
    if (montado_) desmontar(pasta_.caminho());
  }

  // Cache writes of large values until one fails: the store has filled the folder.
  static void encher(const Armazenamento& a) {
    for (int n = 0;; ++n) {
      ASSERT_LT(n, 1000) << "the folder never filled";
      if (!guardar_cache(a, fmt::format("enchimento {}", n), grande(n))) return;
    }
  }
  static nlohmann::json grande(int n) {
    return nlohmann::json{{"n", n}, {"linhas", std::string(16 << 10, 'x')}};
  }

  PastaTemporaria pasta_;
  bool montado_ = false;
};

TEST_F(ReaberturaDiscoCheio, ReadsAnswerWhileTheDiskStaysFull) {
  const auto enchimento = pasta_.caminho() / "enchimento";
  std::ofstream(enchimento) << std::string(512 << 10, 'e');

  RelogioManual relogio;
  const auto dados = pasta_.caminho() / "dados";
  const auto enfileirar_grande = [&](const Armazenamento& a, int n) {
    return enfileirar(a, fmt::format("pedido {}", n), 16 << 10);
  };
  constexpr int OPERACOES = 40;
  {
    Armazenamento a = abrir_ou_falhar(dados, relogio.relogio());
    ASSERT_TRUE(guardar_cache(a, "menu", nlohmann::json{{"itens", 3}}));
    ASSERT_TRUE(guardar_id_local(a, "local_1", "c1"));
    for (int n = 0; n < OPERACOES; ++n) ASSERT_TRUE(enfileirar_grande(a, n));
  }
  // Opened anew, so that no page of the queue is in the engine's cache: reads after the
  // failure must come from the file.
  Armazenamento a = abrir_ou_falhar(dados, relogio.relogio());

  Vigia vigia("the store on a full disk", PRAZO);
  ASSERT_NO_FATAL_FAILURE(encher(a));

  // Full: every read route's call answers, after the failed write, after a failed enqueue
  // (which reopens), and after a later reopen attempt.
  std::size_t na_fila = OPERACOES;
  for (int volta = 0; volta < 3; ++volta) {
    EXPECT_EQ(leituras(a), "") << "round " << volta;
    auto historico = listar_historico(a, std::nullopt, 1000);
    ASSERT_TRUE(historico) << "round " << volta;
    EXPECT_EQ(historico->size(), na_fila) << "round " << volta;
    auto cache = ler_cache(a, "menu");
    ASSERT_TRUE(cache && *cache) << "round " << volta;
    // The reopen may have given back the failed write's pages: then this one fits.
    if (enfileirar_grande(a, 10'000 + volta)) ++na_fila;
    relogio.avancar(INTERVALO_REABERTURA);
  }

  // Room again: writes are taken.
  std::filesystem::remove(enchimento);
  relogio.avancar(INTERVALO_REABERTURA);
  auto depois = enfileirar_grande(a, 20'000);
  ASSERT_TRUE(depois) << texto_de(depois.error());
  EXPECT_EQ(leituras(a), "");
}

// On a full tmpfs the reopen goes through (it writes only over pages the file has) and the next
// commit fails again for want of room: that counts as a failed reopen, so a disk that stays full
// costs one reopen (a repair walk of the whole file) and one log line per interval, not one for
// every refused write.
TEST_F(ReaberturaDiscoCheio, WhileTheDiskStaysFullTheStoreReopensOncePerInterval) {
  const auto enchimento = pasta_.caminho() / "enchimento";
  std::ofstream(enchimento) << std::string(512 << 10, 'e');
  const auto dados = pasta_.caminho() / "dados";
  constexpr std::size_t PEDIDO = 64 << 10;  // more than any block a filling write left free
  log::Captura captura;
  RelogioManual relogio;  // moved by hand only
  {
    Armazenamento a = abrir_ou_falhar(dados, relogio.relogio());
    Vigia vigia("the store on a full disk", PRAZO);
    ASSERT_TRUE(enfileirar(a, "antes", PEDIDO));
    ASSERT_NO_FATAL_FAILURE(encher(a));
    // The last free pages to a plain file: no write of the store finds room anywhere.
    const auto resto = pasta_.caminho() / "resto";
    {
      std::ofstream f(resto, std::ios::binary);
      const std::string pagina(4096, 'r');
      while (f.write(pagina.data(), pagina.size()) && f.flush()) {
      }
    }
    const std::size_t antes = reaberturas(captura);

    const auto recusar = [&](int vezes, const std::string& quando) {
      for (int i = 0; i < vezes; ++i) {
        auto r = enfileirar(a, fmt::format("{} {}", quando, i), PEDIDO);
        ASSERT_FALSE(r) << quando << " " << i;
        EXPECT_EQ(r.error().mensagem, SEM_ESPACO) << quando << " " << i;
      }
    };
    ASSERT_NO_FATAL_FAILURE(recusar(20, "full"));
    EXPECT_EQ(reaberturas(captura) - antes, 1u) << "within one interval";
    EXPECT_EQ(captura.com_mensagem(REABERTA).size(), 1u) << "the reopen itself went through";
    EXPECT_EQ(leituras(a), "") << "while the disk is full";

    relogio.avancar(INTERVALO_REABERTURA);
    ASSERT_NO_FATAL_FAILURE(recusar(5, "still full"));
    EXPECT_EQ(reaberturas(captura) - antes, 2u) << "after one more interval";

    // Room again, and the interval has passed: the next enqueue reopens and is stored.
    std::filesystem::remove(resto);
    std::filesystem::remove(enchimento);
    relogio.avancar(INTERVALO_REABERTURA);
    auto depois = enfileirar(a, "depois", PEDIDO);
    ASSERT_TRUE(depois) << texto_de(depois.error());
    EXPECT_EQ(reaberturas(captura) - antes, 3u);
    EXPECT_EQ(guardadas(a), (std::multiset<std::string>{"antes", "depois"}));
  }
  // As the next start finds the file.
  EXPECT_EQ(guardadas(abrir_ou_falhar(dados, relogio.relogio())),
            (std::multiset<std::string>{"antes", "depois"}));
}

// Each of the five tables, walked whole; empty when every one reads.
std::string tabelas_ilegiveis(const Armazenamento& a) {
  auto rx = a.base_dados.begin_read();
  if (!rx) return zorv::to_string(rx.error());
  std::string falhas;
  const auto percorrer = [&]<class K, class V>(std::string_view nome) {
    auto t = rx->open_table<K, V>(nome);
    if (!t) return void(falhas += fmt::format("{}: {}; ", nome, zorv::to_string(t.error())));
    auto it = t->iter();
    if (!it) return void(falhas += fmt::format("{}: {}; ", nome, zorv::to_string(it.error())));
    while (true) {
      auto par = it->next();
      if (!par) return void(falhas += fmt::format("{}: {}; ", nome, zorv::to_string(par.error())));
      if (!*par) return;
    }
  };
  percorrer.operator()<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
  percorrer.operator()<zorv::StrType, zorv::U64Type>(TABELA_META);
  percorrer.operator()<zorv::StrType, zorv::StrType>(TABELA_CACHE);
  percorrer.operator()<zorv::U64Type, zorv::StrType>(TABELA_SYNC_LOG);
  percorrer.operator()<zorv::StrType, zorv::StrType>(TABELA_IDS_LOCAIS);
  return falhas;
}

// A write as the store's callers make it, whose sync is made to fail: `escrever` answers whether
// it was taken (201), `feita` whether the store holds it.
struct EscritaComSync {
  const char* nome;
  std::function<bool(const Armazenamento&)> escrever;
  std::function<bool(const Armazenamento&)> feita;
};

const nlohmann::json MENU_ANTES = {{"itens", 3}}, MENU_NOVO = {{"itens", 4}};

const EscritaComSync ESCRITAS_COM_SYNC[] = {
    {"the enqueue", [](const Armazenamento& a) { return enfileirar(a, "falhada").has_value(); },
     [](const Armazenamento& a) { return guardadas(a).count("falhada") > 0; }},
    // Not remembered as an enqueue answered 500 is: only the reopen at the last synced commit
    // keeps it out.
    {"the cache write",
     [](const Armazenamento& a) { return guardar_cache(a, "menu", MENU_NOVO).has_value(); },
     [](const Armazenamento& a) {
       auto menu = ler_cache(a, "menu");
       EXPECT_TRUE(menu && *menu && (**menu == MENU_ANTES || **menu == MENU_NOVO))
           << "the menu is " << (menu && *menu ? (*menu)->dump() : "missing");
       return menu && *menu && **menu == MENU_NOVO;
     }},
};

// As on Linux: a failed sync leaves the pages it covered clean in the cache, readable, and never
// written; the disk holds the last successful sync plus the writes made after the failed one.
// The reopen goes back to the last synced commit, so the failed one is never read back, never
// built on, and never needs taking out again.
TEST(Reabertura, ACommitWhoseSyncFailedIsNeverAnsweredAsStoredNorBreaksTheFile) {
  const auto preparar = [](const Armazenamento& a) {
    ASSERT_TRUE(enfileirar(a, "antes 1"));
    ASSERT_TRUE(enfileirar(a, "antes 2"));
    ASSERT_TRUE(guardar_cache(a, "menu", MENU_ANTES));
  };
  for (const EscritaComSync& escrita : ESCRITAS_COM_SYNC) {
    std::uint64_t syncs = 0;
    {
      StoreEmMemoria s;
      Armazenamento a = s.abrir();
      ASSERT_NO_FATAL_FAILURE(preparar(a));
      const auto y = s.ficheiro.sync_count();
      ASSERT_TRUE(escrita.escrever(a)) << escrita.nome;
      syncs = s.ficheiro.sync_count() - y;
    }
    ASSERT_GT(syncs, 0u) << escrita.nome;

    for (std::uint64_t k = 1; k <= syncs; ++k) {
      for (const bool mais_uma : {false, true}) {
        const std::string caso = fmt::format("sync {} of {}{} then a cut", k, escrita.nome,
                                             mais_uma ? ", a later enqueue," : "");
        log::Captura captura;
        StoreEmMemoria s;
        std::set<std::string> respondidas_201 = {"antes 1", "antes 2"};
        bool feita_201 = false;
        {
          Armazenamento a = s.abrir();
          ASSERT_NO_FATAL_FAILURE(preparar(a));
          s.ficheiro.fail_sync_losing_writes(s.ficheiro.sync_count() + k);
          feita_201 = escrita.escrever(a);
          if (!feita_201) {
            EXPECT_FALSE(escrita.feita(a)) << caso << ": answered 500, yet read";
          }
          if (mais_uma) {
            // Its commit reopens first when the failed write left the database refusing.
            auto depois = enfileirar(a, "depois");
            ASSERT_TRUE(depois) << caso << ": " << texto_de(depois.error());
            respondidas_201.insert("depois");
            EXPECT_EQ(escrita.feita(a), feita_201) << caso << ": read after the reopen";
          }
        }
        EXPECT_EQ(captura.com_mensagem(RETIRADA).size(), 0u)
            << caso << ": the reopen took up the failed commit";
        // The cut: only what reached the disk.
        StoreEmMemoria cortado;
        cortado.ficheiro = MemoryStore::from_image(s.ficheiro.durable_image());
        auto b = cortado.tentar_abrir();
        ASSERT_TRUE(b) << caso << ": " << texto_de(b.error());
        EXPECT_EQ(tabelas_ilegiveis(*b), "") << caso;
        const auto no_disco = guardadas(*b);
        for (const auto& e : respondidas_201)
          EXPECT_EQ(no_disco.count(e), 1u) << caso << ": " << e << " was answered 201";
        EXPECT_EQ(escrita.feita(*b), feita_201)
            << caso << ": answered " << (feita_201 ? "201, yet lost" : "500, yet stored");
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// An engine that stored a commit it reported as failed, which this one never does: the enqueue
// was answered 500, so the store remembers it, and the file holds it all the same. The first
// reopen takes it out.
TEST(Reabertura, AnEnqueueAnswered500ThatTheFileHoldsAfterAllIsTakenOutByTheReopen) {
  log::Captura captura;
  StoreEmMemoria s;
  {
    Armazenamento a = s.abrir();
    ASSERT_TRUE(enfileirar(a, "antes"));
    auto respondida_500 = enfileirar(a, "respondida 500");
    ASSERT_TRUE(respondida_500);
    {
      // What the enqueue keeps of a commit that failed: the id and the record's text.
      auto rx = a.base_dados.begin_read();
      ASSERT_TRUE(rx);
      auto outbox = rx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
      ASSERT_TRUE(outbox);
      auto registo = outbox->get(respondida_500->id);
      ASSERT_TRUE(registo && *registo);
      std::lock_guard lock(a.indice->guarda_incertas);
      a.indice->incertas.emplace_back(respondida_500->id, std::string(*(*registo)->value()));
    }
    // A later write fails: the next one reopens.
    s.ficheiro.fail_next_sync();
    ASSERT_FALSE(guardar_cache(a, "menu", MENU_NOVO));
    auto depois = enfileirar(a, "depois");
    ASSERT_TRUE(depois) << texto_de(depois.error());
    EXPECT_EQ(captura.com_mensagem(REABERTA).size(), 1u);
    EXPECT_EQ(guardadas(a), (std::multiset<std::string>{"antes", "depois"}));
    EXPECT_EQ(captura.com_mensagem(RETIRADA).size(), 1u);
  }
  StoreEmMemoria cortado;
  cortado.ficheiro = MemoryStore::from_image(s.ficheiro.durable_image());
  EXPECT_EQ(guardadas(cortado.abrir()), (std::multiset<std::string>{"antes", "depois"}))
      << "after a cut";
}

// The enqueue's last sync fails, and so does the first sync of the reopen it runs at once: the
// answer is 500, and the reopen that succeeds later does not take up the failed commit, though
// its slot may be in the file.
TEST(Reabertura, AnEnqueueAnswered500StaysUnstoredWhenItsReopenFailedToo) {
  std::uint64_t syncs = 0;
  {
    StoreEmMemoria s;
    Armazenamento a = s.abrir();
    ASSERT_TRUE(enfileirar(a, "antes"));
    // The enqueue's own commit, without the sync-log record's commit after it.
    const auto y0 = s.ficheiro.sync_count();
    ASSERT_TRUE(enfileirar(a, "falhada"));
    const auto y1 = s.ficheiro.sync_count();
    ASSERT_TRUE(registar_log(a, std::nullopt, true, "registo"));
    syncs = (y1 - y0) - (s.ficheiro.sync_count() - y1);
  }
  ASSERT_GT(syncs, 0u);
  log::Captura captura;
  StoreEmMemoria s;
  {
    Armazenamento a = s.abrir();
    ASSERT_TRUE(enfileirar(a, "antes"));
    const auto y = s.ficheiro.sync_count();
    s.ficheiro.fail_sync(y + syncs);
    s.ficheiro.fail_sync(y + syncs + 1);
    ASSERT_FALSE(enfileirar(a, "falhada"));
    ASSERT_EQ(captura.com_mensagem(REABERTURA_FALHADA).size(), 1u);
    EXPECT_EQ(guardadas(a), (std::multiset<std::string>{"antes"})) << "before any reopen";

    s.relogio.avancar(INTERVALO_REABERTURA);
    auto depois = enfileirar(a, "depois");
    ASSERT_TRUE(depois) << texto_de(depois.error());
    EXPECT_EQ(guardadas(a), (std::multiset<std::string>{"antes", "depois"}));
  }
  for (const auto& [imagem, como] : {std::pair{s.ficheiro.contents(), "as written"},
                                     std::pair{s.ficheiro.durable_image(), "after a cut"}}) {
    StoreEmMemoria outra;
    outra.ficheiro = MemoryStore::from_image(imagem);
    Armazenamento b = outra.abrir();
    EXPECT_EQ(guardadas(b), (std::multiset<std::string>{"antes", "depois"})) << como;
  }
}

}  // namespace
}  // namespace pratovia::testing
