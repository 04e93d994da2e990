// A stand-in dashboard for the tests. DASHBOARD_TESTE_MODO sets its start:
//   "ja" (default) listens at once; "atraso:<ms>" listens after a delay; "nunca" never
//   listens; "sair" ends at once with an error; "sinal:<file>" writes its port into that file
//   and then never listens (another process may take the port meanwhile).
// With DASHBOARD_TESTE_RELATO set, every page reports its load once its script has run:
// the line "dashboard: carregada <path and query>" on standard output.
// Pages: any path answers a page whose title is that path; /ponte calls the command bridge
// with the commands in ?c=name1,name2 (arguments in ?a=<json>) and puts the answers in its
// title after the text in ?n= and "#"; /anexo/<name> is an attachment download of that name.
const http = require("http");

const modo = process.env.DASHBOARD_TESTE_MODO || "ja";
console.log(`dashboard: inicio pid=${process.pid} porta=${process.env.PORT} ` +
            `host=${process.env.HOSTNAME} env=${process.env.NODE_ENV} cwd=${process.cwd()}`);
console.error(`dashboard: stderr pid=${process.pid}`);

if (modo.startsWith("sinal:")) {
  require("fs").writeFileSync(modo.slice("sinal:".length), String(process.env.PORT));
}

if (modo === "sair") {
  console.error("dashboard: a sair");
  process.exit(3);
}

const paginaPonte = `<!doctype html><html><head><title>a chamar</title></head><body><script>
const q = new URLSearchParams(location.search);
const nomes = (q.get("c") || "").split(",");
const args = q.get("a") ? JSON.parse(q.get("a")) : {};
(async () => {
  const saidas = [];
  for (const n of nomes) {
    try { saidas.push("ok:" + JSON.stringify(await window.pratovia.invoke(n, args))); }
    catch (e) { saidas.push("erro:" + JSON.stringify(e)); }
  }
  document.title = (q.get("n") || "") + "#" + saidas.join("|");
})();
</script></body></html>`;

const relato = process.env.DASHBOARD_TESTE_RELATO ? `<script>
fetch("/carregada?p=" + encodeURIComponent(location.pathname + location.search));
</script>` : "";

const servidor = http.createServer((pedido, resposta) => {
  const url = new URL(pedido.url, "http://localhost");
  if (url.pathname === "/carregada") {
    console.log(`dashboard: carregada ${url.searchParams.get("p")}`);
    resposta.writeHead(204);
    resposta.end();
    return;
  }
  if (url.pathname === "/ponte") {
    resposta.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
    resposta.end(paginaPonte);
    return;
  }
  if (url.pathname.startsWith("/anexo/")) {
    const nome = decodeURIComponent(url.pathname.slice("/anexo/".length));
    resposta.writeHead(200, {
      "Content-Type": "application/octet-stream",
      "Content-Disposition": `attachment; filename="${nome}"`,
    });
    resposta.end("conteudo de " + nome);
    return;
  }
  resposta.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
  resposta.end(`<!doctype html><title>${url.pathname}</title><p>${url.pathname}</p>${relato}`);
});

function ouvir() {
  servidor.listen(Number(process.env.PORT), process.env.HOSTNAME, () => {
    console.log(`dashboard: a ouvir ${process.env.PORT}`);
  });
}

if (modo === "nunca" || modo.startsWith("sinal:")) {
  setInterval(() => {}, 1000);
} else if (modo.startsWith("atraso:")) {
  setTimeout(ouvir, Number(modo.slice("atraso:".length)));
} else {
  ouvir();
}
