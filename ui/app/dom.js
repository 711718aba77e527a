// Element helpers every page module shares: a look-up by id, element and glyph builders, the
// slide-in of a toast, and the rule that one popup is open at a time. No imports.

export const $ = (id) => document.getElementById(id);

/** A new element with its class and text (no text for undefined or null). */
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

/** A button of the pages' "btn" style that runs `onClick`. */
export function button(classes, text, onClick) {
  const b = el('button', `btn ${classes}`, text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

/** A glyph of ours, drawn in the current colour and hidden from assistive technology. */
export function glyph(className, viewBox, paths) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', viewBox);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  if (className) svg.setAttribute('class', className);
  for (const attrs of paths) {
    const path = document.createElementNS(SVG_NS, 'path');
    for (const [name, value] of Object.entries(attrs)) path.setAttribute(name, value);
    svg.append(path);
  }
  return svg;
}

/**
 * Shows `toast` in `parent` for `shownMs`, then lets it slide out and removes it `fadeMs`
 * later. Its style slides it in when "is-in" is added after it is laid out.
 */
export function slideInToast(toast, parent, shownMs, fadeMs) {
  parent.append(toast);
  void toast.offsetWidth; // lay it out first so that adding the class slides it in
  toast.classList.add('is-in');
  setTimeout(() => {
    toast.classList.remove('is-in');
    setTimeout(() => toast.remove(), fadeMs);
  }, shownMs);
}

// The main screen's popups (the user menu, the notices popover) would overlap, so one is open
// at a time: opening one closes the others.
const popupClosers = new Map();

/** Registers a popup by name with the function that closes it. */
export function registerPopup(name, close) {
  popupClosers.set(name, close);
}

/** Closes every registered popup but `name`, which is opening. */
export function closeOtherPopups(name) {
  for (const [other, close] of popupClosers) if (other !== name) close();
}
