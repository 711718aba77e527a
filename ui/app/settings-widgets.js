// The settings dialog's controls. Each one shows a member of the draft and edits it through the
// `form` it is given ({ get(key), edit(key, value) }, keys being dotted paths such as
// "general.minimizeToTray"); the dialog decides what an edit does to the rest of the page.
import { t } from './i18n.js';
import { el } from './dom.js';

export function group(titleKey, ...rows) {
  const g = el('section', 'settings__group');
  if (titleKey) g.append(el('h3', 'settings__group-title', t(titleKey)));
  g.append(...rows.filter(Boolean));
  return g;
}

/** A row: the label (with its hint when there is one) and the control. */
export function row(labelKey, hint, control, { stacked = false } = {}) {
  const r = el('div', stacked ? 'settings__row settings__row--stacked' : 'settings__row');
  const label = el('div', 'settings__label');
  label.append(el('span', 'settings__label-text', t(labelKey)));
  if (hint instanceof Node) label.append(hint);
  else if (hint) label.append(el('span', 'settings__label-hint', t(hint)));
  const ctrl = el('div', 'settings__control');
  ctrl.append(control);
  r.append(label, ctrl);
  return r;
}

export function toggle(form, key) {
  const b = el('button', 'toggle');
  b.type = 'button';
  b.setAttribute('role', 'switch');
  const paint = () => {
    const on = form.get(key) === true;
    b.classList.toggle('is-on', on);
    b.setAttribute('aria-checked', String(on));
  };
  b.addEventListener('click', () => {
    form.edit(key, form.get(key) !== true);
    paint();
  });
  paint();
  return b;
}

/** A choice list; a stored value that is none of the options shows the first one. */
export function select(form, key, options, after) {
  const s = el('select', 'settings__select');
  for (const [value, labelKey] of options) {
    const o = el('option', null, t(labelKey));
    o.value = value;
    s.append(o);
  }
  const stored = form.get(key);
  s.selectedIndex = Math.max(0, options.findIndex(([value]) => value === stored));
  s.addEventListener('change', () => {
    form.edit(key, s.value);
    if (after) after();
  });
  return s;
}

export function textField(form, key, { code = false, placeholderKey, shown, parse } = {}) {
  const input = el('input', code ? 'settings__input settings__input--code' : 'settings__input');
  input.type = 'text';
  input.spellcheck = false;
  if (placeholderKey) input.placeholder = t(placeholderKey);
  const stored = form.get(key);
  input.value = shown ? shown(stored) : (stored ?? '');
  input.addEventListener('input', () => form.edit(key, parse ? parse(input.value) : input.value));
  return input;
}

/** A slider over the values `steps`, with the chosen one written beside it by `label`; a
 *  stored value that is none of the steps shows the first one. */
export function stepSlider(form, key, steps, label) {
  const wrap = el('div', 'slider');
  const range = el('input');
  range.type = 'range';
  range.min = '0';
  range.max = String(steps.length - 1);
  range.step = '1';
  const index = Math.max(0, steps.indexOf(form.get(key)));
  range.value = String(index);
  const value = el('span', 'slider__value', label(steps[index]));
  range.addEventListener('input', () => {
    const chosen = steps[Number(range.value)] ?? steps[0];
    value.textContent = label(chosen);
    form.edit(key, chosen);
  });
  wrap.append(range, value);
  return wrap;
}

// ---- Language picker ------------------------------------------------------------------------

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgShape(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

const FLAG_SHAPES = {
  fr: [['rect', { width: 22, height: 15, fill: '#fff' }], ['rect', { width: 7.33, height: 15, fill: '#002654' }],
    ['rect', { x: 14.67, width: 7.33, height: 15, fill: '#ce1126' }]],
  en: [['rect', { width: 22, height: 15, fill: '#012169' }],
    ['path', { d: 'M0 0L22 15M22 0L0 15', stroke: '#fff', 'stroke-width': 3 }],
    ['path', { d: 'M0 0L22 15M22 0L0 15', stroke: '#c8102e', 'stroke-width': 1.2 }],
    ['path', { d: 'M11 0V15M0 7.5H22', stroke: '#fff', 'stroke-width': 4.5 }],
    ['path', { d: 'M11 0V15M0 7.5H22', stroke: '#c8102e', 'stroke-width': 2.5 }]],
  es: [['rect', { width: 22, height: 15, fill: '#aa151b' }], ['rect', { y: 3.75, width: 22, height: 7.5, fill: '#f1bf00' }]],
};

function flag(code) {
  const svg = svgShape('svg', { viewBox: '0 0 22 15', class: 'flag-select__flag', 'aria-hidden': 'true' });
  for (const [tag, attrs] of FLAG_SHAPES[code]) svg.append(svgShape(tag, attrs));
  return svg;
}

/** The picker's caret, drawn: the font has no glyph for a small down-pointing triangle. */
function caret() {
  const svg = svgShape('svg', { viewBox: '0 0 10 6', class: 'flag-select__caret', 'aria-hidden': 'true' });
  svg.append(svgShape('path', { d: 'M1 1l4 4 4-4', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.4' }));
  return svg;
}

const LANGUAGES = [['fr', 'settings.language.fr'], ['en', 'settings.language.en'], ['es', 'settings.language.es']];

/** The language picker showing `stored` (French for a language other than the three); a pick
 *  calls `onPick(code)`. Answers { root, close }: the dialog closes it on a click elsewhere. */
export function languagePicker(stored, onPick) {
  const chosen = LANGUAGES.some(([code]) => code === stored) ? stored : 'fr';
  const root = el('div', 'flag-select');
  const btn = el('button', 'flag-select__btn');
  btn.type = 'button';
  btn.setAttribute('aria-haspopup', 'listbox');
  btn.setAttribute('aria-expanded', 'false');
  const menu = el('ul', 'flag-select__menu');
  menu.setAttribute('role', 'listbox');
  menu.hidden = true;
  const options = LANGUAGES.map(([code, key]) => {
    const opt = el('li', 'flag-select__opt');
    opt.setAttribute('role', 'option');
    opt.dataset.value = code;
    opt.append(flag(code), el('span', 'flag-select__label', t(key)));
    opt.addEventListener('click', () => pick(code));
    menu.append(opt);
    return opt;
  });

  function showChosen(code) {
    const [, key] = LANGUAGES.find(([c]) => c === code);
    btn.replaceChildren(flag(code), el('span', 'flag-select__label', t(key)), caret());
    for (const opt of options) {
      const active = opt.dataset.value === code;
      opt.classList.toggle('is-active', active);
      opt.setAttribute('aria-selected', String(active));
    }
  }
  function setOpen(open) {
    root.classList.toggle('is-open', open);
    btn.setAttribute('aria-expanded', String(open));
    menu.hidden = !open;
    if (!open) setHover(-1);
  }
  const hoverIndex = () => options.findIndex((o) => o.classList.contains('is-hover'));
  function setHover(index) {
    options.forEach((o, i) => o.classList.toggle('is-hover', i === index));
  }
  function pick(code) {
    showChosen(code);
    setOpen(false);
    onPick(code);
  }

  btn.addEventListener('click', () => setOpen(!root.classList.contains('is-open')));
  root.addEventListener('keydown', (event) => {
    if (!root.classList.contains('is-open')) return;
    const n = options.length;
    const at = hoverIndex();
    if (event.key === 'Escape') {
      // The dialog's own Escape handling closes the dialog too.
      setOpen(false);
      btn.focus();
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      setHover(at < 0 ? 0 : (at + 1) % n);
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setHover(at < 0 ? n - 1 : (at - 1 + n) % n);
    } else if (event.key === 'Enter' || event.key === ' ') {
      if (at < 0) return;
      event.preventDefault();
      pick(options[at].dataset.value);
    }
  });
  showChosen(chosen);
  root.append(btn, menu);
  return { root, close: () => setOpen(false) };
}
