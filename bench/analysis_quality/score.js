// Judges one page's analysis against its truth, in the analysed page: whether the chosen
// rows are the truth's rows (same elements, same order), and which wanted columns the
// offered fields read right on the first rows. Evaluated as (truth, analysis) => verdict.
(truth, analysis) => {
  'use strict';
  const collapse = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const all = (sel) => { try { return [...document.querySelectorAll(sel)]; } catch (e) { return null; } };
  const pats = analysis.patterns || [];
  const chosen = pats.find((p) => p.colCount > 0) || pats[0] || null;
  const out = {chosen: chosen ? chosen.rowSelector : null, chosenCount: chosen ? chosen.rowCount : 0};
  if (!truth.rows) {
    out.rows = pats.length === 0;
    return out;
  }
  const want = all(truth.rows.selector) || [];
  out.truthCount = want.length;
  const got = chosen ? all(chosen.rowSelector) || [] : [];
  // The chosen rows are the truth's rows, or elements one to one with them that hold all
  // of a row: its wrapper, or an inner element with the whole of its text.
  const same = (g, w) => g === w || g.contains(w) ||
    (w.contains(g) && collapse(g.textContent) === collapse(w.textContent));
  out.rows = want.length === truth.rows.count && got.length === want.length &&
    got.every((e, i) => same(e, want[i]));
  if (!out.rows) return out;

  // A field's value in a row, as a recipe would read it.
  const read = (f, row) => {
    let el = row;
    if (f.selector) { try { el = row.querySelector(f.selector); } catch (e) { return null; } }
    if (!el) return null;
    if (!f.attr) return {el, value: collapse(el.textContent)};
    const v = el.getAttribute(f.attr);
    if (v === null) return null;
    return {el, value: f.attr === 'href' || f.attr === 'src' ? new URL(v, document.baseURI).href : v.trim()};
  };
  const rows = got.slice(0, 3);
  const truthRows = want.slice(0, 3);
  const fields = analysis.columns || [];
  const expect = (wanted, row) => {
    const sel = typeof wanted === 'string' ? wanted : wanted.selector;
    const el = sel ? row.querySelector(sel) : row;
    if (!el) throw new Error('truth column selector finds nothing: ' + sel);
    return el;
  };
  out.columns = {};
  for (const [name, wanted] of Object.entries(truth.columns || {})) {
    let ok = false;
    for (const f of fields) {
      ok = rows.every((row, i) => {
        const t = expect(wanted, truthRows[i]);
        const r = read(f, row);
        if (!r) return false;
        if (name === 'link') return f.attr === 'href' && r.value === t.href;
        if (name === 'date') {
          const attr = typeof wanted === 'object' && wanted.attr ? wanted.attr : null;
          if (f.kind !== 'Date') return false;
          return attr ? f.attr === attr && r.value === t.getAttribute(attr).trim()
                      : !f.attr && (r.el === t || r.value === collapse(t.textContent));
        }
        // title: the text of the title element
        return !f.attr || f.attr === 'href' ? (r.el === t || collapse(r.el.textContent) === collapse(t.textContent)) : false;
      });
      if (ok) break;
    }
    out.columns[name] = ok;
  }
  return out;
}
