// The view library in one place: preact with htm's tagged templates (no build step for markup).
import { h, render } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import htm from 'htm';

export const html = htm.bind(h);
export { render, useCallback, useEffect, useRef, useState };

// The page's one message box: errors, and what a change did.
export function Message({ msg }) {
  if (!msg || !msg.text) return null;
  return html`<p id="msg" class=${msg.kind || ''} role=${msg.kind === 'error' ? 'alert' : 'status'}>${msg.text}</p>`;
}
