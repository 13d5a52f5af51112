function dvKey(cell) {
  var text = cell ? (cell.dataset.sort !== undefined ? cell.dataset.sort : cell.textContent) : "";
  text = text.trim();
  var x = Number(text.replace(/\u2009/g, ""));
  return text !== "" && !isNaN(x) ? x : text;
}
function dvSortable(table) {
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th, col) {
    th.addEventListener("click", function () {
      var up = th.dataset.order !== "up";
      th.dataset.order = up ? "up" : "down";
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      var keys = new Map();
      rows.forEach(function (row) { keys.set(row, dvKey(row.cells[col])); });
      rows.sort(function (a, b) {
        var x = keys.get(a), y = keys.get(b), r;
        if (typeof x === "number" && typeof y === "number") r = x - y;
        else if (typeof x === "number") r = -1;
        else if (typeof y === "number") r = 1;
        else r = String(x).localeCompare(String(y));
        return up ? r : -r;
      });
      var sorted = document.createDocumentFragment();
      rows.forEach(function (row) { sorted.appendChild(row); });
      body.appendChild(sorted);
    });
  });
}
function dvBuild(details) {
  var table = details.querySelector("table[data-rows]");
  if (!table) return;
  var rows = JSON.parse(table.dataset.rows);
  table.removeAttribute("data-rows");
  var body = document.createDocumentFragment();
  rows.forEach(function (cells) {
    var tr = document.createElement("tr");
    cells.forEach(function (text) {
      var td = document.createElement("td");
      td.textContent = text;
      tr.appendChild(td);
    });
    body.appendChild(tr);
  });
  table.tBodies[0].appendChild(body);
}
function dvInit(root) {
  root.querySelectorAll("details.dv-lazy").forEach(function (details) {
    if (details.open) dvBuild(details);
    details.addEventListener("toggle", function () { if (details.open) dvBuild(details); });
  });
  root.querySelectorAll("input.dv-filter").forEach(function (input) {
    input.addEventListener("input", function () {
      var table = document.getElementById(input.dataset.table);
      var q = input.value.toLowerCase();
      Array.prototype.forEach.call(table.tBodies[0].rows, function (row) {
        row.hidden = q !== "" && row.textContent.toLowerCase().indexOf(q) < 0;
      });
    });
  });
  root.querySelectorAll("table.dv-sortable").forEach(dvSortable);
}
dvInit(document);
var dvBlocks = {};
document.querySelectorAll("script[data-section]").forEach(function (block) {
  dvBlocks[block.dataset.section] = block;
});
function dvShow(section) {
  var block = dvBlocks[section.id];
  if (!block) return;
  delete dvBlocks[section.id];
  var text = atob(block.textContent.trim());
  var bytes = new Uint8Array(text.length);
  for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  var html = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
  new Response(html).text().then(function (html) {
    var made = document.createElement("template");
    made.innerHTML = html;
    var built = made.content.querySelector("section");
    section.replaceWith(made.content);
    block.remove();
    dvInit(built);
    if (location.hash === "#" + built.id) built.scrollIntoView();
  });
}
if (Object.keys(dvBlocks).length) {
  var dvSeen = new IntersectionObserver(function (seen) {
    seen.forEach(function (e) {
      if (e.isIntersecting) { dvSeen.unobserve(e.target); dvShow(e.target); }
    });
  }, { rootMargin: "1500px 0px" });
  document.querySelectorAll("section.dv-pending").forEach(function (s) { dvSeen.observe(s); });
}
