/*
 * Serves the local console: one HTML page held as a raw string literal, with its style and script
 * inside it. In the browser the script fetches /api/estado and /api/fila?limite=120 together, at
 * load and every 5 seconds, and paints the answers into elements found by id, so markup and script
 * must keep the same ids. The buttons that synchronise and clear post to the API and then refresh;
 * they share the ocupado flag, which turns away a second action and skips timed refreshes
 * meanwhile. On the server one function builds the whole response and its coroutine overload gives
 * it the form of a route handler.
 */
#include "core/servidor/consola.hpp"

#include <string>

namespace pratovia {

// clang-format off
const std::string_view PAGINA_CONSOLA = R"PAGINA(<!doctype html>
<html lang="pt-AO">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Pratovia · Consola local</title>
<style>
:root{--marinho:#001242;--laranja:#ff8a3c;--verde:#34d399;--vermelho:#fb7185;--texto:#0f172a;--suave:#64748b;--linha:#e2e8f0;--fundo:#f6f7fb;--branco:#ffffff;--raio:16px;--mono:"Cascadia Code","SFMono-Regular",Consolas,monospace}
*{box-sizing:border-box}
html,body{margin:0}
body{font-family:"Segoe UI","Inter",system-ui,-apple-system,sans-serif;color:var(--texto);background:var(--fundo);line-height:1.5}
.app{display:grid;grid-template-columns:264px 1fr;min-height:100vh}
.lateral{position:relative;overflow:hidden;display:flex;flex-direction:column;gap:28px;padding:28px 22px;color:#fff;background:radial-gradient(circle at 100% 0,rgba(255,138,60,.22),rgba(255,138,60,0) 60%),linear-gradient(165deg,#001242,#04123c 55%,#0a1a4f)}
.lateral::before{content:"";position:absolute;inset:0;pointer-events:none;background-image:linear-gradient(rgba(255,255,255,.06) 1px,transparent 1px),linear-gradient(90deg,rgba(255,255,255,.06) 1px,transparent 1px);background-size:26px 26px;-webkit-mask-image:radial-gradient(circle at 0 0,#000,transparent 70%);mask-image:radial-gradient(circle at 0 0,#000,transparent 70%)}
.lateral>*{position:relative}
.marca{display:flex;align-items:center;gap:12px}
.logo{width:42px;height:42px;border-radius:13px;background:linear-gradient(135deg,#ff9d57,#ff8a3c);display:flex;flex-direction:column;justify-content:center;align-items:center;gap:4px}
.logo span{display:block;width:18px;height:3px;border-radius:2px;background:#fff}
.logo span:nth-child(2){width:12px}
.nome{font-weight:700;font-size:18px;line-height:1.2}
.subnome{font-size:11px;letter-spacing:.12em;text-transform:uppercase;opacity:.7}
.ligacao{display:grid;grid-template-columns:auto 1fr;gap:2px 10px;align-items:center;padding:14px;border-radius:var(--raio);background:rgba(255,255,255,.07);border:1px solid rgba(255,255,255,.1)}
.ponto{width:10px;height:10px;border-radius:50%;background:#94a3b8}
.ponto.online{background:var(--verde);animation:pulsar 2.4s ease-in-out infinite}
.ponto.offline{background:var(--vermelho)}
@keyframes pulsar{0%,100%{box-shadow:0 0 0 0 rgba(52,211,153,.55)}50%{box-shadow:0 0 0 6px rgba(52,211,153,0)}}
#texto-ligacao{font-weight:600}
#texto-cloud{grid-column:2;font-size:13px;opacity:.75}
.navegacao{display:flex;flex-direction:column;gap:4px}
.navegacao .rotulo{font-size:11px;letter-spacing:.12em;text-transform:uppercase;opacity:.55;margin-bottom:6px}
.navegacao a{display:flex;align-items:center;gap:10px;padding:8px 10px;border-radius:10px;color:#fff;text-decoration:none;opacity:.8}
.navegacao a::before{content:"";width:6px;height:6px;border-radius:50%;background:var(--laranja)}
.navegacao a.activo,.navegacao a:hover{opacity:1;background:rgba(255,255,255,.09)}
.rodape{margin-top:auto;font-size:13px;opacity:.8}
.rodape strong{display:block}
.rodape p{margin:4px 0}
#rodape-versao{font-family:var(--mono);opacity:.7}
.conteudo{padding:32px 36px;display:flex;flex-direction:column;gap:24px;min-width:0}
.cabecalho{display:flex;gap:24px;align-items:flex-start;justify-content:space-between;flex-wrap:wrap}
.kicker{font-family:var(--mono);font-size:12px;color:var(--laranja);text-transform:uppercase;letter-spacing:.08em}
h1{margin:4px 0 8px;font-size:28px;line-height:1.2}
.cabecalho p{margin:0;max-width:640px;color:var(--suave)}
.accoes{display:flex;gap:10px;flex-wrap:wrap}
button{font:inherit;font-weight:600;padding:10px 16px;border-radius:12px;border:1px solid var(--linha);background:var(--branco);color:var(--texto);cursor:pointer}
button:disabled{opacity:.6;cursor:progress}
button.primario{color:#fff;border-color:transparent;background:linear-gradient(135deg,#ff9d57,#ff8a3c)}
.cartoes{display:grid;grid-template-columns:repeat(4,minmax(0,1fr));gap:16px}
.cartao{background:var(--branco);border:1px solid var(--linha);border-radius:var(--raio);padding:18px}
.cartao .rotulo{font-size:11px;letter-spacing:.1em;text-transform:uppercase;color:var(--suave);font-weight:600}
.cartao .valor{font-family:var(--mono);font-size:32px;font-weight:700;margin:6px 0 2px}
.cartao .valor.pequeno{font-size:18px;margin:14px 0 10px}
.cartao .legenda{font-size:13px;color:var(--suave)}
.cartao.destaque{background:#fff4ec;border-color:#ffd8bf}
.cartao.destaque .valor{color:var(--laranja)}
.cartao.erro .valor{color:#e11d48}
.painel{background:var(--branco);border:1px solid var(--linha);border-radius:var(--raio);padding:20px}
.painel-topo{display:flex;justify-content:space-between;align-items:flex-start;gap:12px;margin-bottom:12px}
.painel h2{margin:0;font-size:18px}
.painel-topo p,.painel>p{margin:2px 0 0;color:var(--suave);font-size:14px}
.etiqueta{font-family:var(--mono);font-size:12px;padding:4px 10px;border-radius:999px;background:var(--fundo);border:1px solid var(--linha);white-space:nowrap}
.tabela{overflow-x:auto}
table{width:100%;border-collapse:collapse;font-size:14px}
th{text-align:left;font-size:11px;letter-spacing:.1em;text-transform:uppercase;color:var(--suave);padding:8px 10px;border-bottom:1px solid var(--linha)}
td{padding:10px;border-bottom:1px solid var(--linha);vertical-align:middle}
td.vazio{text-align:center;color:var(--suave);padding:28px 10px}
td.vazio strong{display:block;color:var(--texto)}
.metodo{font-family:var(--mono);font-size:11px;font-weight:700;padding:2px 6px;border-radius:6px;background:var(--marinho);color:#fff;margin-right:8px}
.rota{font-family:var(--mono);font-size:13px;word-break:break-all}
.numero,.data{font-family:var(--mono);font-size:13px}
.pilula{display:inline-block;font-size:12px;font-weight:600;padding:2px 10px;border-radius:999px}
.pilula.pendente{background:#fff4ec;color:#c2410c}
.pilula.erro{background:#ffe4e6;color:#be123c}
.pilula.sincronizada{background:#dcfce7;color:#15803d}
.detalhes{display:grid;grid-template-columns:1.6fr 1fr;gap:16px}
dl{margin:12px 0 0;display:grid;grid-template-columns:auto 1fr;gap:8px 18px}
dt{color:var(--suave);font-size:14px}
dd{margin:0;font-family:var(--mono);font-size:13px;word-break:break-all}
.nota{border:1.5px dashed var(--laranja);border-radius:var(--raio);padding:20px;background:#fffaf6}
.nota h3{margin:0 0 8px;font-size:16px}
.nota p{margin:0;color:var(--suave);font-size:14px}
.aviso{position:fixed;right:22px;bottom:22px;max-width:360px;padding:12px 16px;border-radius:12px;background:#0f172a;color:#fff;box-shadow:0 10px 30px rgba(15,23,42,.25);font-size:14px}
.aviso.erro{background:#9f1239}
.aviso[hidden]{display:none}
@media (max-width:1150px){.cartoes{grid-template-columns:repeat(2,minmax(0,1fr))}}
@media (max-width:1050px){.detalhes{grid-template-columns:1fr}}
@media (max-width:900px){.app{grid-template-columns:1fr}.lateral{display:none}}
@media (max-width:520px){.cartoes{grid-template-columns:1fr}.conteudo{padding:20px}}
</style>
</head>
<body>
<div class="app">
<aside class="lateral">
<div class="marca"><div class="logo" aria-hidden="true"><span></span><span></span><span></span></div><div><div class="nome">Pratovia</div><div class="subnome">Consola local</div></div></div>
<div class="ligacao"><span class="ponto" id="ponto-ligacao"></span><span id="texto-ligacao">A verificar ligação…</span><span id="texto-cloud">—</span></div>
<nav class="navegacao" aria-label="Secções"><div class="rotulo">Secções</div><a href="#visao" class="activo">Visão geral</a><a href="#fila">Fila de sincronização</a><a href="#diagnostico">Diagnóstico</a><a href="/saude" target="_blank" rel="noreferrer noopener">Estado técnico (JSON)</a></nav>
<div class="rodape"><strong>Modo executável</strong><p>Os dados ficam neste computador e sobem para a cloud assim que houver ligação.</p><span id="rodape-versao">v—</span></div>
</aside>
<main class="conteudo">
<header class="cabecalho">
<div><div class="kicker">Operação offline-first</div><h1>O seu restaurante continua a servir.</h1><p>O Pratovia guarda cada alteração num ficheiro local resistente a falhas de energia. Quando a internet volta, a fila sobe sozinha para a cloud — sem perder nada.</p></div>
<div class="accoes"><button type="button" id="botao-actualizar">Actualizar</button><button type="button" id="botao-limpar">Limpar sincronizadas</button><button type="button" id="botao-sincronizar" class="primario">Sincronizar agora</button></div>
</header>
<section id="visao" class="cartoes" aria-label="Resumo">
<div class="cartao destaque"><div class="rotulo">Pendentes</div><div class="valor" id="valor-pendentes">—</div><div class="legenda">À espera de ligação à cloud</div></div>
<div class="cartao erro"><div class="rotulo">Com erro</div><div class="valor" id="valor-erros">—</div><div class="legenda">Serão repetidas automaticamente</div></div>
<div class="cartao"><div class="rotulo">Sincronizadas</div><div class="valor" id="valor-sincronizadas">—</div><div class="legenda">Guardadas na cloud</div></div>
<div class="cartao"><div class="rotulo">Última sincronização</div><div class="valor pequeno" id="valor-ultima">—</div><div class="legenda" id="texto-ultima">Ainda não sincronizou</div></div>
</section>
<section id="fila" class="painel">
<div class="painel-topo"><div><h2>Fila de sincronização</h2><p>Operações guardadas no seu computador, por ordem de criação.</p></div><span class="etiqueta" id="etiqueta-fila">0 operações</span></div>
<div class="tabela"><table><thead><tr><th>Operação</th><th>Entidade</th><th>Estado</th><th>Tentativas</th><th>Criada</th></tr></thead>
<tbody id="corpo-fila"><tr><td colspan="5" class="vazio"><strong>A carregar…</strong>A ler a fila local.</td></tr></tbody></table></div>
</section>
<section id="detalhes" class="detalhes">
<div class="painel" id="diagnostico"><h2>Diagnóstico</h2><p>Onde estão os dados e para onde sincronizam.</p>
<dl><dt>Ficheiro local</dt><dd id="det-caminho">—</dd><dt>Cloud</dt><dd id="det-cloud">—</dd><dt>Servidor local</dt><dd id="det-porta">—</dd><dt>Versão</dt><dd id="det-versao">—</dd><dt>Sincronização em curso</dt><dd id="det-sincronizando">—</dd></dl></div>
<div class="nota"><h3>Como funciona</h3><p>Cada acção é escrita primeiro no computador. O worker tenta enviá-la a cada 15 segundos; se falhar, mantém-na na fila e tenta outra vez com espera progressiva. Nada é apagado até a cloud confirmar a recepção.</p></div>
</section>
</main>
</div>
<div class="aviso" id="aviso" role="status" aria-live="polite" hidden></div>
<script>
(function () {
  "use strict";
  var ocupado = false;
  var formatoNumero = new Intl.NumberFormat("pt-AO");
  var formatoData = new Intl.DateTimeFormat("pt-AO", {day: "2-digit", month: "short", hour: "2-digit", minute: "2-digit"});
  var temporizadorAviso = null;

  function el(id) { return document.getElementById(id); }
  // Every text goes in as text: nothing from the API is ever parsed as markup.
  function texto(id, t) { el(id).textContent = t; }
  function numero(v) { return formatoNumero.format(Number(v) || 0); }
  function quando(v) {
    if (v === undefined || v === null) return "—";
    var d = new Date(v);
    if (isNaN(d.getTime())) return String(v);
    return formatoData.format(d);
  }
  function ponto(estado) {
    var p = el("ponto-ligacao");
    p.classList.toggle("online", estado === "online");
    p.classList.toggle("offline", estado === "offline");
  }

  async function pedir(endereco, opcoes) {
    var resposta = await fetch(endereco, Object.assign({cache: "no-store"}, opcoes || {}));
    var corpo;
    try { corpo = await resposta.json(); } catch (e) { corpo = {}; }
    if (!resposta.ok) {
      throw new Error((corpo && typeof corpo.message === "string" && corpo.message) || ("HTTP " + resposta.status));
    }
    return corpo;
  }

  function pintarEstado(e) {
    e = e || {};
    ponto(e.online === true ? "online" : "offline");
    texto("texto-ligacao", e.online === true ? "Ligado à cloud" : "A funcionar offline");
    texto("texto-cloud", e.online === true ? "As operações sobem automaticamente." : "Tudo continua guardado neste computador.");
    texto("valor-pendentes", numero(e.pendentes));
    texto("valor-erros", numero(e.erros));
    texto("valor-sincronizadas", numero(e.sincronizadas));
    if (e.ultima_sincronizacao) {
      texto("valor-ultima", quando(e.ultima_sincronizacao));
      texto("texto-ultima", "Concluída com sucesso");
    } else {
      texto("valor-ultima", "Ainda não");
      texto("texto-ultima", "Nenhuma sincronização");
    }
    texto("det-caminho", e.caminho_dados != null ? String(e.caminho_dados) : "—");
    texto("det-cloud", e.cloud_url ? String(e.cloud_url) : "—");
    texto("det-porta", window.location.origin);
    var versao = "v" + (e.versao != null ? String(e.versao) : "—");
    texto("det-versao", versao);
    texto("rodape-versao", versao);
    texto("det-sincronizando", e.sincronizando === true ? "Sim" : "Não");
  }

  function celula(linha, classe) {
    var td = document.createElement("td");
    if (classe) td.className = classe;
    linha.appendChild(td);
    return td;
  }
  function parte(pai, etiqueta, classe, t) {
    var n = document.createElement(etiqueta);
    if (classe) n.className = classe;
    n.textContent = t;
    pai.appendChild(n);
    return n;
  }
  function linhaVazia(corpo, titulo, detalhe) {
    var linha = document.createElement("tr");
    var td = celula(linha, "vazio");
    td.colSpan = 5;
    parte(td, "strong", null, titulo);
    td.appendChild(document.createTextNode(detalhe));
    corpo.appendChild(linha);
  }

  function pintarFila(f) {
    var operacoes = (f && Array.isArray(f.operacoes)) ? f.operacoes : [];
    var n = operacoes.length;
    texto("etiqueta-fila", numero(n) + (n === 1 ? " operação" : " operações"));
    var corpo = el("corpo-fila");
    corpo.replaceChildren();
    if (n === 0) {
      linhaVazia(corpo, "Fila vazia", "Tudo o que foi feito já chegou à cloud.");
      return;
    }
    operacoes.forEach(function (op) {
      op = op || {};
      var linha = document.createElement("tr");
      var primeira = celula(linha);
      parte(primeira, "span", "metodo", op.metodo ? String(op.metodo) : "POST");
      parte(primeira, "span", "rota", op.rota != null ? String(op.rota) : "");
      celula(linha).textContent = op.entidade ? String(op.entidade) : (op.tipo ? String(op.tipo) : "—");
      var estado = celula(linha);
      if (op.estado === "erro") parte(estado, "span", "pilula erro", "Erro");
      else if (op.estado === "sincronizado") parte(estado, "span", "pilula sincronizada", "Sincronizada");
      else parte(estado, "span", "pilula pendente", "Pendente");
      celula(linha, "numero").textContent = numero(op.tentativas);
      celula(linha, "data").textContent = quando(op.criado_em);
      corpo.appendChild(linha);
    });
  }

  async function actualizar(mesmoOcupado) {
    if (ocupado && mesmoOcupado !== true) return;
    try {
      var respostas = await Promise.all([pedir("/api/estado"), pedir("/api/fila?limite=120")]);
      pintarEstado(respostas[0]);
      pintarFila(respostas[1]);
    } catch (e) {
      texto("texto-ligacao", "Servidor local indisponível");
      ponto("offline");
      console.error(e);
    }
  }

  function aviso(t, erro) {
    var a = el("aviso");
    a.textContent = t;
    a.classList.toggle("erro", erro === true);
    a.hidden = false;
    clearTimeout(temporizadorAviso);
    temporizadorAviso = setTimeout(function () { a.hidden = true; }, 4200);
  }

  async function sincronizar() {
    if (ocupado) return;
    ocupado = true;
    var botao = el("botao-sincronizar");
    botao.disabled = true;
    botao.textContent = "A sincronizar…";
    try {
      var r = await pedir("/api/sincronizar", {method: "POST"});
      aviso((r && typeof r.mensagem === "string" && r.mensagem) || "Sincronização concluída.");
      await actualizar(true);
    } catch (e) {
      aviso((e && e.message) || "Não foi possível sincronizar.", true);
    } finally {
      ocupado = false;
      botao.disabled = false;
      botao.textContent = "Sincronizar agora";
    }
  }

  async function limpar() {
    if (ocupado) return;
    ocupado = true;
    try {
      var r = await pedir("/api/fila/limpar", {method: "POST"});
      aviso((r && typeof r.message === "string" && r.message) || "Fila limpa.");
      await actualizar(true);
    } catch (e) {
      aviso((e && e.message) || "Não foi possível limpar a fila.", true);
    } finally {
      ocupado = false;
    }
  }

  el("botao-actualizar").addEventListener("click", function () { actualizar(); });
  el("botao-sincronizar").addEventListener("click", sincronizar);
  el("botao-limpar").addEventListener("click", limpar);
  actualizar();
  var temporizador = setInterval(actualizar, 5000);
  window.addEventListener("beforeunload", function () { clearInterval(temporizador); });
})();
</script>
</body>
</html>
)PAGINA";
// clang-format on

Resposta pagina_consola() {
  // A new response is built for each call because its receivers go on to change it: atender adds
  // the origin headers and servir_conexao sets keep-alive. The 11 means HTTP/1.1 (major times ten
  // plus minor) and decides how keep_alive is written: at 1.1 an open connection is the default
  // and needs no Connection field, while keep_alive(false) adds "close"; at 10 the defaults are
  // reversed. The status is ok whatever the state of the store or the cloud, since nothing is
  // looked up here: the page shows placeholders until its script has fetched the figures.
  Resposta r{http::status::ok, 11};
  // This type makes the browser parse the body as a page; sent as plain text, the markup itself
  // would be shown. A charset named in this header wins over the page's own meta tag, which says
  // utf-8, so the two must agree: the literal's bytes go out unconverted, and words such as
  // "Secções" or "Última" would be garbled under another charset. set replaces an earlier value of
  // the field instead of adding a second one, so the response carries a single Content-Type.
  r.set(http::field::content_type, TIPO_HTML);
  // The response owns its body, so the page is copied for each call and the literal stays intact
  // for the next. No values are filled in on the way: version, data path and counts reach the page
  // through the API. The view's length runs to the first NUL, so a NUL in the page would cut it
  // there, and the raw string's closing delimiter inside the page would end the literal early. The
  // doctype must stay ahead of other text, or the browser falls back to quirks mode. The page is
  // far below DEVOLVER_APOS, so its size alone does not make servir_conexao trim the heap.
  r.body() = std::string(PAGINA_CONSOLA);
  // Sets Content-Length from the body as it is now, so it must follow the assignment above: called
  // earlier it would announce 0 bytes, and the client would take the page for empty. The length
  // counts bytes, not characters: "Secções" is 7 characters but 9 bytes in UTF-8, as ç and õ take
  // two each. Knowing the length, the client can tell where the page ends without the connection
  // being closed, which is what lets servir_conexao keep it open for the next request. For a HEAD
  // request servir_conexao writes the header alone, and this field still tells the page's size.
  r.prepare_payload();
  // The local is moved or built directly in the caller, so the page text is not copied a second
  // time. Status, type, length and body are settled here; the Connection field is not, because
  // whether the connection stays open depends on the client and on unread body bytes, which
  // servir_conexao knows. Setting it later leaves Content-Length right. Code that changes the body
  // after this point must call prepare_payload again: with a stale length the client would either
  // cut the page short or wait for bytes that do not come.
  return r;
}

// Has the form atender needs for a handler: it takes the Pedido and gives an awaitable answer. The
// parameter has no name because nothing in the request changes the page; a query string is
// ignored, and ler_corpo is not called. So a request that does carry a body leaves it unread: with
// Content-Length: 5, for example, servir_conexao finds corpo.pendente still true, answers with the
// page, announces the close, and then drains what the client sends for up to TEMPO_DRENAGEM. A
// request without a body leaves nothing pending, and the connection can be used again.
boost::asio::awaitable<Resposta> pagina_consola(Pedido&) {
  // The call without arguments picks the plain overload above, so this is not recursion. co_return
  // is what makes the function a coroutine; an ordinary return would not compile, because a
  // Resposta does not convert to an awaitable. An Asio awaitable starts when it is awaited, so the
  // page is built then, not when the handler is called. Building it is a copy in memory, with no
  // store or file access, so it needs no executar_bloqueante, unlike the cache handlers, which
  // send their store work to the blocking pool. Work that can block would have to go that way too,
  // or it would hold up other connections.
  co_return pagina_consola();
}

}  // namespace pratovia
