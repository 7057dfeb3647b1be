'use strict';
// What both pages share: the secure-context check, the status line and the progress bar.
const KorvelPage = (() => {
  const $ = (id) => document.getElementById(id);

  // WebCrypto exists only in a secure context; elsewhere say so instead of failing later.
  function secureOrExplain() {
    if (window.isSecureContext && window.crypto && window.crypto.subtle) return true;
    $('insecure').hidden = false;
    return false;
  }

  // The status line is a live region: each text set here is read out once.
  function status(text, problem = false) {
    const line = $('status');
    line.textContent = text;
    line.classList.toggle('problem', problem);
  }

  function progress(done, total, label) {
    const box = $('progress-box');
    box.hidden = false;
    const percent = total > 0 ? Math.min(100, (done / total) * 100) : 100;
    $('progress').value = percent;
    $('progress-label').textContent = `${label}: ${percent.toFixed(0)}%`;
  }
  function progressDone() {
    $('progress-box').hidden = true;
  }

  // A file name from elsewhere as the command line shows it: control characters (C0, DEL, C1),
  // the bidirectional controls and lone surrogates as escapes, so that a sender cannot make
  // "photo" U+202E "gnp.txt" read as "phototxt.png". The name itself is not changed.
  const NAMED_CONTROLS = { 7: '\\a', 8: '\\b', 9: '\\t', 10: '\\n', 11: '\\v', 12: '\\f', 13: '\\r' };
  const hiddenControl = (code) => (code >= 0x80 && code <= 0x9f) || code === 0x61c ||
    code === 0x200e || code === 0x200f || (code >= 0x202a && code <= 0x202e) ||
    (code >= 0x2066 && code <= 0x2069) || (code >= 0xd800 && code <= 0xdfff);
  function shownName(name) {
    const hex = (code, width) => code.toString(16).padStart(width, '0');
    let out = '';
    for (const character of name) {
      const code = character.codePointAt(0);
      if (code < 0x20 || code === 0x7f) out += NAMED_CONTROLS[code] ?? `\\x${hex(code, 2)}`;
      else if (hiddenControl(code)) out += `\\u${hex(code, 4)}`;
      else out += character;
    }
    return out;
  }

  function size(bytes) {
    const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit++;
    }
    return unit === 0 ? `${bytes} bytes` : `${value.toFixed(1)} ${units[unit]}`;
  }

  const counted = (n, unit) => `${n} ${unit}${n === 1 ? '' : 's'}`;
  // A keeping time in the largest unit that says it exactly: "90 minutes", "24 hours", "7 days".
  function duration(seconds) {
    if (seconds >= 2 * 86400 && seconds % 86400 === 0) return counted(seconds / 86400, 'day');
    if (seconds >= 3600 && seconds % 3600 === 0) return counted(seconds / 3600, 'hour');
    if (seconds >= 60 && seconds % 60 === 0) return counted(seconds / 60, 'minute');
    return counted(seconds, 'second');
  }
  // A time left, rounded to a unit that fits it: "about 23 hours".
  function roughly(seconds) {
    for (const [unit, length] of [['day', 86400], ['hour', 3600], ['minute', 60]]) {
      if (seconds >= 2 * length) return counted(Math.round(seconds / length), unit);
    }
    return counted(Math.max(0, Math.round(seconds)), 'second');
  }

  // When a drop of `expires` (milliseconds, NaN when unknown) is removed, as a sentence about
  // `subject`: "It is kept until …"; '' when unknown.
  function keptUntil(expires, subject) {
    if (!Number.isFinite(expires)) return '';
    const left = (expires - Date.now()) / 1000;
    if (left <= 0) return 'Its keeping time is over: the server may remove it at any moment.';
    const when = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' })
      .format(new Date(expires));
    return `${subject} kept until ${when} (about ${roughly(left)} from now), unless it is downloaded first.`;
  }

  // Puts `text` on the clipboard, saying so; where that is not allowed, `select()` selects it on
  // the page for the keyboard to copy.
  async function copy(text, select, what) {
    try {
      await navigator.clipboard.writeText(text);
      status(`The ${what} is copied.`);
    } catch (e) {
      select();
      status(`Copying was not allowed: the ${what} is selected, copy it with your keyboard.`);
    }
  }

  // Shows `section` and moves the keyboard focus to its heading, so the next step is where the
  // reader is.
  function reveal(section, heading) {
    $(section).hidden = false;
    $(heading).focus();
  }

  return {
    $, secureOrExplain, status, progress, progressDone, shownName, size, duration, roughly, keptUntil,
    copy, counted, reveal,
  };
})();
