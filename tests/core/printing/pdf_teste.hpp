#pragma once

// Small PDF files written by hand for the tests: pages of a given size in points, each with
// black rectangles, and a cross-reference table with the true offsets.

#include <cstdio>
#include <string>
#include <vector>

namespace pratovia::testing {

struct Retangulo {
  double x, y, largura, altura;  // points, from the page's bottom left corner
};

struct PaginaPdf {
  double largura = 0;  // points
  double altura = 0;
  std::vector<Retangulo> pretos;
  int rotacao = 0;
};

inline std::string numero(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.4f", v);
  return b;
}

inline std::string fazer_pdf(const std::vector<PaginaPdf>& paginas) {
  std::vector<std::string> objetos;
  std::string filhos;
  for (std::size_t i = 0; i < paginas.size(); ++i) filhos += std::to_string(3 + 2 * i) + " 0 R ";
  objetos.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objetos.push_back("<< /Type /Pages /Kids [" + filhos + "] /Count " +
                    std::to_string(paginas.size()) + " >>");
  for (std::size_t i = 0; i < paginas.size(); ++i) {
    const PaginaPdf& p = paginas[i];
    std::string conteudo = "0 0 0 rg\n";
    for (const auto& r : p.pretos)
      conteudo += numero(r.x) + " " + numero(r.y) + " " + numero(r.largura) + " " +
                  numero(r.altura) + " re f\n";
    objetos.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + numero(p.largura) + " " +
                      numero(p.altura) + "] /Rotate " + std::to_string(p.rotacao) +
                      " /Resources << >> /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    objetos.push_back("<< /Length " + std::to_string(conteudo.size()) + " >>\nstream\n" + conteudo +
                      "endstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> posicoes;
  for (std::size_t i = 0; i < objetos.size(); ++i) {
    posicoes.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objetos[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objetos.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t p : posicoes) {
    char b[32];
    std::snprintf(b, sizeof b, "%010zu 00000 n \n", p);
    pdf += b;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objetos.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A receipt 3 in wide and 10 in tall (576 × 1920 at 203 dpi): a black band at the top, a grey
// block that dithers, and a line whose lower edge lies 9 in down; white below it.
inline std::string recibo_pdf() {
  return fazer_pdf({{216, 720, {{0, 684, 216, 36}, {36, 400, 144, 144}, {18, 72, 180, 9}}}});
}

}  // namespace pratovia::testing
