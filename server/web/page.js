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

  // Shows `section` and moves the keyboard focus to its heading, so the next step is where the
  // reader is.
  function reveal(section, heading) {
    $(section).hidden = false;
    $(heading).focus();
  }

  return { $, secureOrExplain, status, progress, progressDone, size, reveal };
})();
