// Minimal PDF documents for Illustrator tests (Illustrator files are PDF-compatible): one
// page with coloured rectangles, or a page tree without pages.
#pragma once
#include <string>
#include <vector>

namespace kelo::test {

// Builds the whole file in memory. With with_page false, object 3 is still written, but the page
// tree lists no kids and a count of zero, so a reader finds no page to render.
inline std::string minimal_pdf(int page_width, int page_height, bool with_page = true) {
  // Paints the left half red and the right half blue. The right width is page_width minus the left
  // half, so odd widths are covered exactly: 201 gives 100 and 101.
  const std::string content = "1 0 0 rg 0 0 " + std::to_string(page_width / 2) + " " + std::to_string(page_height) +
                              " re f 0 0 1 rg " + std::to_string(page_width / 2) + " 0 " +
                              std::to_string(page_width - page_width / 2) + " " + std::to_string(page_height) + " re f";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      with_page ? "<< /Type /Pages /Kids [3 0 R] /Count 1 >>" : "<< /Type /Pages /Kids [] /Count 0 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page_width) + " " + std::to_string(page_height) +
          "] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each offset is taken before the object is appended, because an xref entry must point at the
    // object's "N 0 obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The table starts at object 0, the free-list head, so it has one entry more than there are
  // objects. The trailer's /Size uses the same count.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string n = std::to_string(off);
    // Pads each offset to ten digits, so every xref entry has the fixed width readers expect.
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace kelo::test
