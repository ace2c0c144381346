/*
 * Holds the script text that runs inside pages and builds the snippets that tie a function in the
 * page to its host. The helper is one constant expression yielding an object whose form and click
 * steps answer with small objects such as {retry} or {error}, so a caller can tell a state that
 * may pass from one that will not. Exposed functions work in two halves: the wrapper parks each
 * call's promise under a number, and the answer expression finds and settles it by that number.
 * The wrapper must run in a global before an answer is evaluated there.
 */
#include "automation/injected.hpp"

#include "base/json.hpp"

namespace brimlet::automation::detail {

namespace {

// Runs in the utility world of each document; its value is the helper object. Element
// text is the text of all descendants except scripts, styles and the head, with U+200B
// removed and white space collapsed; text comparisons ignore case.
constexpr std::string_view HELPER = R"JS((() => {
  const SKIP = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD']);
  const norm = (s) => s.replace(/\u200b/g, '').replace(/\s+/g, ' ').trim();

  class Texts {
    constructor() { this.raw = new Map(); this.low = new Map(); }
    rawOf(el) {
      let t = this.raw.get(el);
      if (t !== undefined) return t;
      if (SKIP.has(el.nodeName)) {
        t = '';
      } else if (el.nodeName === 'INPUT' && (el.type === 'submit' || el.type === 'button')) {
        t = el.value;
      } else {
        t = '';
        const add = (root) => {
          for (let n = root.firstChild; n; n = n.nextSibling) {
            if (n.nodeType === 3) t += n.nodeValue;
            else if (n.nodeType === 1) t += this.rawOf(n);
          }
        };
        add(el);
        if (el.shadowRoot) add(el.shadowRoot);
      }
      this.raw.set(el, t);
      return t;
    }
    lower(el) {
      let t = this.low.get(el);
      if (t === undefined) {
        t = norm(this.rawOf(el)).toLowerCase();
        this.low.set(el, t);
      }
      return t;
    }
  }

  // Splits a selector list at top-level commas and each selector into compounds with the
  // combinator that precedes them.
  function split(selector) {
    const alts = [];
    let parts = [], cur = '', comb = '', depth = 0, quote = null;
    const flush = () => {
      if (cur.trim()) { parts.push({ comb, css: cur.trim() }); comb = ''; }
      cur = '';
    };
    for (let i = 0; i < selector.length; i++) {
      const c = selector[i];
      if (quote) {
        cur += c;
        if (c === '\\' && i + 1 < selector.length) cur += selector[++i];
        else if (c === quote) quote = null;
        continue;
      }
      if (c === '"' || c === "'") { quote = c; cur += c; continue; }
      if (c === '\\' && i + 1 < selector.length) { cur += c + selector[++i]; continue; }
      if (c === '(' || c === '[') { depth++; cur += c; continue; }
      if (c === ')' || c === ']') { depth--; cur += c; continue; }
      if (depth > 0) { cur += c; continue; }
      if (c === ',') { flush(); alts.push(parts); parts = []; comb = ''; continue; }
      if (c === '>' || c === '+' || c === '~') { flush(); comb = c; continue; }
      if (/\s/.test(c)) { flush(); if (!comb && parts.length) comb = ' '; continue; }
      cur += c;
    }
    flush();
    alts.push(parts);
    return alts;
  }

  // Takes the :has-text("...") filters out of one compound selector.
  function compound(css) {
    const texts = [];
    let out = '', depth = 0, quote = null, i = 0;
    while (i < css.length) {
      const c = css[i];
      if (quote) {
        out += c;
        if (c === '\\' && i + 1 < css.length) out += css[++i];
        else if (c === quote) quote = null;
        i++;
        continue;
      }
      if (depth === 0 && css.startsWith(':has-text(', i)) {
        i += ':has-text('.length;
        while (i < css.length && /\s/.test(css[i])) i++;
        let arg = '';
        const q = css[i];
        if (q === '"' || q === "'") {
          i++;
          while (i < css.length && css[i] !== q) {
            if (css[i] === '\\' && i + 1 < css.length) i++;
            arg += css[i++];
          }
          if (i >= css.length) throw new SyntaxError('unterminated :has-text() text');
          i++;
          while (i < css.length && /\s/.test(css[i])) i++;
        } else {
          while (i < css.length && css[i] !== ')') arg += css[i++];
          arg = arg.trim();
        }
        if (css[i] !== ')') throw new SyntaxError('malformed :has-text()');
        i++;
        texts.push(norm(arg).toLowerCase());
        continue;
      }
      if (c === '"' || c === "'") quote = c;
      else if (c === '(' || c === '[') depth++;
      else if (c === ')' || c === ']') depth--;
      out += c;
      i++;
    }
    return { css: out.trim() || '*', texts };
  }

  function chain(el, parts, i, texts) {
    const p = parts[i];
    if (!el.matches(p.css)) return false;
    for (const t of p.texts) if (!texts.lower(el).includes(t)) return false;
    if (i === 0) return true;
    switch (p.comb) {
      case '>': {
        const q = el.parentElement;
        return !!q && chain(q, parts, i - 1, texts);
      }
      case '+': {
        const q = el.previousElementSibling;
        return !!q && chain(q, parts, i - 1, texts);
      }
      case '~':
        for (let q = el.previousElementSibling; q; q = q.previousElementSibling)
          if (chain(q, parts, i - 1, texts)) return true;
        return false;
      default:
        for (let q = el.parentElement; q; q = q.parentElement)
          if (chain(q, parts, i - 1, texts)) return true;
        return false;
    }
  }

  function queryAll(selector) {
    if (!selector.includes(':has-text(')) return Array.from(document.querySelectorAll(selector));
    const texts = new Texts();
    const found = new Set();
    const alts = split(selector);
    for (const raw of alts) {
      if (!raw.length) throw new SyntaxError(`'${selector}' is not a valid selector`);
      const parts = raw.map((p) => ({ comb: p.comb, ...compound(p.css) }));
      const css = parts.map((p, k) => (k ? (p.comb === ' ' ? ' ' : ` ${p.comb} `) : '') + p.css).join('');
      for (const el of document.querySelectorAll(css))
        if (chain(el, parts, parts.length - 1, texts)) found.add(el);
    }
    const out = Array.from(found);
    if (alts.length > 1)
      out.sort((a, b) => (a === b ? 0 : a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    return out;
  }

  function query(selector) {
    if (!selector.includes(':has-text(')) return document.querySelector(selector);
    return queryAll(selector)[0] || null;
  }

  // The smallest elements whose text contains `needle`: an element counts when no child
  // element contains it on its own.
  function byText(needle) {
    const q = norm(String(needle)).toLowerCase();
    const out = [];
    if (!q) return out;
    const texts = new Texts();
    const visit = (el) => {
      let inner = false;
      for (let c = el.firstElementChild; c; c = c.nextElementSibling) {
        if (SKIP.has(c.nodeName)) continue;
        if (texts.lower(c).includes(q)) { inner = true; visit(c); }
      }
      if (!inner) out.push(el);
    };
    const root = document.body || document.documentElement;
    if (root && texts.lower(root).includes(q)) visit(root);
    return out;
  }

  function visible(el) {
    if (!el || !el.isConnected || el.nodeType !== 1) return false;
    const style = getComputedStyle(el);
    if (style.display === 'contents') {
      for (let c = el.firstChild; c; c = c.nextSibling) {
        if (c.nodeType === 1 && visible(c)) return true;
        if (c.nodeType === 3) {
          const range = document.createRange();
          range.selectNodeContents(c);
          const b = range.getBoundingClientRect();
          if (b.width > 0 && b.height > 0) return true;
        }
      }
      return false;
    }
    if (typeof el.checkVisibility === 'function' && !el.checkVisibility()) return false;
    if (style.visibility !== 'visible') return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }

  const enabled = (el) => !el.matches(':disabled') && !el.closest('[aria-disabled="true"]');

  const describe = (e) => {
    if (!e) return 'nothing';
    let s = '<' + e.nodeName.toLowerCase();
    if (e.id) s += ` id="${e.id}"`;
    if (typeof e.className === 'string' && e.className) s += ` class="${e.className.slice(0, 60)}"`;
    return s + '>';
  };

  // One animation frame, or 100 ms where frames do not come (hidden windows).
  const nextFrame = () => new Promise((resolve) => {
    let done = false;
    const fin = () => { if (!done) { done = true; resolve(); } };
    requestAnimationFrame(fin);
    setTimeout(fin, 100);
  });

  const DETACHED = { retry: 'element is not attached to the DOM', detached: true };

  function hits(el, x, y) {
    let hit = document.elementFromPoint(x, y);
    while (hit && hit.shadowRoot) {
      const inner = hit.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === hit) break;
      hit = inner;
    }
    if (!hit) return { ok: false, hit };
    let host = hit;
    while (host && !el.contains(host)) {
      const root = host.getRootNode();
      host = root && root.host ? root.host : null;
    }
    if (host) return { ok: true };
    const label = hit.closest && hit.closest('label');
    if (label && label.control === el) return { ok: true };
    return { ok: false, hit };
  }

  return {
    query,
    queryAll,
    byText,
    visible,
    exists: (selector) => !!query(selector),
    visibleBySelector: (selector) => visible(query(selector)),
    title: () => document.title,
    content: () => {
      let s = '';
      if (document.doctype) s = new XMLSerializer().serializeToString(document.doctype);
      if (document.documentElement) s += document.documentElement.outerHTML;
      return s;
    },

    // The viewport point to click, or why not yet.
    async clickPoint(el) {
      if (!el.isConnected) return DETACHED;
      if (!visible(el)) return { retry: 'element is not visible' };
      if (!enabled(el)) return { retry: 'element is not enabled' };
      const before = el.getBoundingClientRect();
      await nextFrame();
      if (!el.isConnected) return DETACHED;
      const after = el.getBoundingClientRect();
      if (before.x !== after.x || before.y !== after.y || before.width !== after.width ||
          before.height !== after.height)
        return { retry: 'element is not stable' };
      const vw = window.innerWidth, vh = window.innerHeight;
      if (after.top < 0 || after.left < 0 || after.bottom > vh || after.right > vw)
        el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
      let point = null;
      for (const r of el.getClientRects()) {
        const left = Math.max(r.left, 0), top = Math.max(r.top, 0);
        const right = Math.min(r.right, vw), bottom = Math.min(r.bottom, vh);
        if (right - left >= 1 && bottom - top >= 1) {
          point = { x: (left + right) / 2, y: (top + bottom) / 2 };
          break;
        }
      }
      if (!point) return { retry: 'element is outside of the viewport' };
      const h = hits(el, point.x, point.y);
      if (!h.ok) return { retry: `${describe(h.hit)} intercepts pointer events` };
      return point;
    },

    // Focuses and selects the content of a fillable element, or sets the value of
    // inputs that take no typing. With `force`, a hidden input or textarea, which can take
    // neither focus nor typing, has its value set too. Answers {type}, {done}, {retry} or
    // {error}.
    prepareFill(el, value, force) {
      if (!el.isConnected) return DETACHED;
      const shown = visible(el);
      if (!shown && !force) return { retry: 'element is not visible' };
      if (!enabled(el)) return { retry: 'element is not enabled' };
      const setHidden = () => {
        el.value = value;
        el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
        return { done: true };
      };
      const SET = new Set(['color', 'date', 'time', 'datetime-local', 'month', 'range', 'week']);
      const TYPE = new Set(['', 'email', 'number', 'password', 'search', 'tel', 'text', 'url']);
      if (el.nodeName === 'INPUT') {
        const type = (el.getAttribute('type') || '').toLowerCase();
        const kind = TYPE.has(type) ? 'type' : SET.has(type) ? 'set' : null;
        if (!kind) return { error: `input of type "${type}" cannot be filled` };
        if (el.readOnly) return { retry: 'element is not editable' };
        if (type === 'number' && value.trim() !== '' && isNaN(Number(value)))
          return { error: 'cannot type text into input[type=number]' };
        if (kind === 'set') {
          el.focus();
          el.value = value.trim();
          if (el.value !== value.trim()) return { error: 'malformed value' };
          el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
          el.dispatchEvent(new Event('change', { bubbles: true }));
          return { done: true };
        }
        if (!shown) return setHidden();
        el.focus();
        el.select();
        return { type: true };
      }
      if (el.nodeName === 'TEXTAREA') {
        if (el.readOnly) return { retry: 'element is not editable' };
        if (!shown) return setHidden();
        el.focus();
        el.select();
        return { type: true };
      }
      if (el.isContentEditable) {
        if (!shown) return { error: 'a hidden editable element cannot be typed into' };
        el.focus();
        const range = document.createRange();
        range.selectNodeContents(el);
        const sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
        return { type: true };
      }
      return { error: 'element is not an <input>, <textarea> or [contenteditable] element' };
    },

    selectOption(el, value) {
      if (!el.isConnected) return DETACHED;
      if (el.nodeName !== 'SELECT') return { error: 'element is not a <select> element' };
      if (!enabled(el)) return { retry: 'element is not enabled' };
      const option = Array.from(el.options).find((o) => o.value === value || o.label === value);
      if (!option) return { retry: `no option with value or label "${value}"` };
      if (el.multiple) {
        for (const o of el.options) o.selected = o === option;
      } else {
        option.selected = true;
      }
      el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
      return { done: true };
    },

    checked(el) {
      if (!el.isConnected) return DETACHED;
      if (el.nodeName === 'INPUT' && (el.type === 'checkbox' || el.type === 'radio'))
        return { checked: el.checked };
      const role = el.getAttribute('role');
      if (role === 'checkbox' || role === 'radio')
        return { checked: el.getAttribute('aria-checked') === 'true' };
      return { error: 'element is not a checkbox or radio button' };
    },

    focus(el) {
      if (!el.isConnected) return DETACHED;
      el.focus();
      return { done: true };
    },

    // The origin's localStorage, for http(s) documents.
    storage() {
      try {
        if (!/^https?:$/.test(location.protocol)) return null;
        const items = [];
        for (let i = 0; i < localStorage.length; i++) {
          const name = localStorage.key(i);
          items.push({ name, value: localStorage.getItem(name) });
        }
        return { origin: location.origin, localStorage: items };
      } catch (e) {
        return null;
      }
    },

    restoreStorage(items) {
      for (const { name, value } of items) localStorage.setItem(name, value);
      return localStorage.length;
    },
  };
})())JS";

}  // namespace

// A selector with :has-text takes two passes, since querySelectorAll would reject that filter. For
// div > button:has-text("Save"), split yields div and button with the combinator > between them,
// and compound strips the filter to leave button with the text save. The plain selector div >
// button then finds candidates, and chain checks each from its last compound leftwards, trying
// further ancestors or siblings when a text is missing. Texts are cached for one query only, as a
// later one may see a changed page. With several comma-separated selectors, a Set drops duplicates
// and a sort restores document order.
std::string_view helper_source() {
  // clickPoint measures the element on both sides of a frame, since a click aimed at a moving one
  // could miss. It asks again whether the element is attached, because the page can change during
  // that wait. Rectangles are read after scrolling and clipped to the viewport: a box from -100 to
  // 900 in a viewport 800 wide becomes 0 to 800, so x is 400. hits then confirms that the point
  // lands on the element, something inside it or its label. The view refers to a string literal,
  // so it stays valid for the whole run.
  return HELPER;
}

// The script returns early where the raw binding is not there, and otherwise reuses the state that
// an earlier wrapper left in the same global. All wrapped names share that state, so the sequence
// number runs across them: if save is called first and load next, they get 1 and 2, and an answer
// needs no function name. The state sits under Symbol.for, whose registry hands the same symbol to
// each script that asks, and defineProperty makes it neither writable nor enumerable, so a plain
// assignment cannot replace it and restart the numbering.
std::string binding_wrapper(const std::string& name) {
  // The raw binding and the function that callers see need two different names in the same global.
  // For save the binding is __brimlet_binding__save while the promise function is plain save; with
  // a single name, defining the function would overwrite the binding, and a second run would wrap
  // the wrapper. Whoever registers the binding must build its name with the same prefix, or the
  // typeof test finds nothing and the script ends without defining the function. BINDING_PREFIX is
  // a string_view, so it is copied into a std::string before the name can be appended.
  std::string binding = std::string(BINDING_PREFIX) + name;
  // A call stores its resolve and reject before it invokes the binding, so the entry exists
  // however soon the answer comes. The payload is one JSON string: save("a", 2) as the first call
  // sends {"seq":1,"args":["a",2]}, and values that JSON lacks change on the way, with undefined
  // and NaN in the arguments arriving as null. settle removes the entry before it settles, so a
  // repeated or unknown number is ignored. It compares the error with undefined, so an empty error
  // text still rejects. Both names enter through base::quote, as string literals, not code.
  return R"JS((() => {
  const name = )JS" +
         base::quote(name) + R"JS(, bindingName = )JS" + base::quote(binding) +
         R"JS(;
  const binding = globalThis[bindingName];
  if (typeof binding !== 'function') return;
  const key = Symbol.for('__brimlet_calls__');
  let state = globalThis[key];
  if (!state) {
    state = { seq: 0, calls: new Map() };
    state.settle = (seq, result, error) => {
      const call = state.calls.get(seq);
      if (!call) return;
      state.calls.delete(seq);
      if (error === undefined) call.resolve(result);
      else call.reject(new Error(error));
    };
    Object.defineProperty(globalThis, key, { value: state });
  }
  globalThis[name] = (...args) => new Promise((resolve, reject) => {
    const seq = ++state.seq;
    state.calls.set(seq, { resolve, reject });
    binding(JSON.stringify({ seq, args }));
  });
})())JS";
}

// A null error resolves the call with the result, and a non-null error rejects it, even when its
// text is empty, since only the null pointer becomes the word undefined. The expression has to be
// evaluated in the same global that made the call: each global has its own table and counts from
// 1, so number 3 in one frame is a different call from number 3 in another. In a global where no
// wrapper has set up the table, the lookup gives undefined and the expression throws.
std::string binding_answer(long long seq, const std::string& result_json,
                           const std::string* error) {
  // result_json goes into the text as it is and is read as a JavaScript expression, so it must be
  // complete JSON. For call 7 with the result {"ok":true} and no error the text ends in settle(7,
  // {"ok":true}, undefined); with the error "no file" and the result null it ends in settle(7,
  // null, "no file"). The result is written in both cases, so a failing call still needs a valid
  // value there: an empty string would leave two commas in a row, a syntax error, and the promise
  // would stay pending. Only the error is quoted, being plain text.
  return "globalThis[Symbol.for('__brimlet_calls__')].settle(" + std::to_string(seq) + ", " +
         result_json + ", " + (error ? base::quote(*error) : std::string("undefined")) + ")";
}

}  // namespace brimlet::automation::detail
