'use strict';
// The receive page: looks whether the drop is there (HEAD takes nothing), and only when the
// button is pressed downloads it, opens it with the key from the link's fragment and saves it.
(() => {
  const F = KorvelFormats;
  const P = KorvelPage;
  const $ = P.$;
  if (!P.secureOrExplain()) return;

  // Without the browser's file-saving API the whole file is held in memory before it is saved.
  const MEMORY_LIMIT = 512 * 1024 * 1024;
  const canPick = typeof window.showSaveFilePicker === 'function';
  const id = decodeURIComponent(location.pathname.slice(location.pathname.lastIndexOf('/') + 1));
  const downloadUrl = '../download/' + encodeURIComponent(id);
  const commandLine = 'korvel get, then paste the link when it asks';

  function keyOfLink() {
    let text = location.hash.slice(1);
    try {
      text = decodeURIComponent(text);
    } catch (e) {
      // kept as it is: the decoder below refuses it
    }
    if (text === '') return { problem: 'This link has no key (the part after "#"). Nothing was downloaded.' };
    try {
      return { key: F.keyFromText(text) };
    } catch (e) {
      return { problem: 'The key in this link is malformed: check that you copied the whole link. Nothing was downloaded.' };
    }
  }

  async function look() {
    let answer;
    try {
      answer = await fetch(downloadUrl, { method: 'HEAD', cache: 'no-store', credentials: 'omit' });
    } catch (e) {
      return { problem: 'The server cannot be reached.' };
    }
    if (answer.status === 404) {
      return { problem: 'There is no drop here: it was never stored, has been downloaded already, or has expired.' };
    }
    if (answer.status !== 200) return { problem: `The server answered ${answer.status} ${answer.statusText}.` };
    const size = Number(answer.headers.get('Korvel-Size') ?? answer.headers.get('Content-Length') ?? NaN);
    return { size: Number.isFinite(size) ? size : null };
  }

  // Where the file goes: a file the user picks, when the browser can write one, else memory
  // and a download of it.
  function inMemory(name) {
    const parts = [];
    return {
      write: async (bytes) => parts.push(bytes),
      close: async () => {
        const url = URL.createObjectURL(new Blob(parts, { type: 'application/octet-stream' }));
        const save = () => {
          const anchor = document.createElement('a');
          anchor.href = url;
          anchor.download = name;
          anchor.click();
        };
        save();
        $('save').textContent = `Save ${P.shownName(name)} again`;
        $('save').hidden = false;
        $('save').onclick = save;
      },
      done: `Opened ${P.shownName(name)}: your browser saves it to its downloads.`,
    };
  }

  function pressed(button, text) {
    button.textContent = text;
    button.hidden = false;
    return new Promise((resolve) => { button.onclick = resolve; });
  }

  async function sinkFor(name, size) {
    const safe = F.baseName(name) || 'download';
    if (!canPick) {
      if (size > MEMORY_LIMIT) throw new Error(`The file is ${P.size(size)}, more than this browser can hold; use the command line.`);
      return inMemory(safe);
    }
    let handle;
    try {
      handle = await window.showSaveFilePicker({ suggestedName: safe });
    } catch (error) {
      if (error.name === 'AbortError') {
        if (size <= MEMORY_LIMIT) return inMemory(safe);
        throw new Error('Saving was cancelled.');
      }
      // The press of the button has lapsed while the drop began to arrive: ask once more.
      $('result').hidden = false;
      await pressed($('save'), `Choose where to save ${P.shownName(safe)}`);
      $('save').hidden = true;
      handle = await window.showSaveFilePicker({ suggestedName: safe });
    }
    const writable = await handle.createWritable();
    return {
      write: (bytes) => writable.write(bytes),
      close: () => writable.close(),
      done: `Saved ${P.shownName(handle.name)}.`,
    };
  }

  async function receive(key, size) {
    $('receive').disabled = true;
    const headers = {};
    if (key.length === 32) headers['Korvel-Claim'] = await F.claimToken(key);
    P.status('Downloading…');
    const answer = await fetch(downloadUrl, { headers, cache: 'no-store', credentials: 'omit' });
    if (answer.status === 403) {
      throw new Error('Wrong key for this drop; it is still there. Check that you copied the whole link.');
    }
    if (answer.status === 404) throw new Error('The drop is gone: it has been downloaded already, or has expired.');
    if (answer.status !== 200) throw new Error(`The server answered ${answer.status} ${answer.statusText}.`);

    try {
      return await openDrop(answer.body.getReader(), key, size);
    } catch (error) {
      throw new Error(`${error.message} The drop was downloaded, so it is gone from the server.`);
    }
  }

  async function openDrop(body, key, size) {
    let received = 0;
    const reader = new F.ByteReader(async () => {
      const { done, value } = await body.read();
      if (done) return null;
      received += value.length;
      P.progress(received, size ?? received, 'Downloading');
      return value;
    });
    const first = await reader.peek();
    let sink;
    if (first !== null && F.isV2(first)) {
      await F.openV2(reader, key, async (file) => {
        P.status(`Opening ${P.shownName(F.baseName(file.name))}, ${P.size(file.size)}…`);
        sink = await sinkFor(file.name, file.size);
        return sink;
      });
    } else {
      const text = new TextDecoder().decode(await reader.read(Infinity));
      const opened = await F.openV1(text, key);
      if (opened.text !== undefined) {
        $('legacy-text').textContent = opened.text;
        $('legacy-text').hidden = false;
        return 'The drop holds a text, shown below.';
      }
      sink = await sinkFor(opened.name, opened.data.length);
      await sink.write(opened.data);
      await sink.close();
    }
    return sink.done;
  }

  async function start() {
    $('receive-box').hidden = false;
    const link = keyOfLink();
    const drop = await look();
    if (drop.problem || link.problem) {
      $('presence').textContent = drop.problem || link.problem;
      $('presence').classList.add('problem');
      return;
    }
    $('presence').textContent = drop.size === null ? 'The drop is there.'
      : `The drop is there: ${P.size(drop.size)} sealed.`;
    if (!canPick) {
      if (drop.size !== null && drop.size > MEMORY_LIMIT) {
        $('limit-note').textContent = `This browser can only hold files up to ${P.size(MEMORY_LIMIT)} in memory. Use the command line: ${commandLine}.`;
        return;
      }
      $('limit-note').textContent = `This browser holds the file in memory before saving it, which works up to ${P.size(MEMORY_LIMIT)}; beyond that, use the command line: ${commandLine}.`;
    }
    $('receive').disabled = false;
    $('receive').addEventListener('click', async () => {
      try {
        const done = await receive(link.key, drop.size);
        P.progressDone();
        $('saved').textContent = done;
        P.status(done);
        P.reveal('result', 'result-heading');
      } catch (error) {
        P.progressDone();
        P.status(error.message, true);
      }
    }, { once: true });
  }

  // A changed fragment is another key: start over with it.
  window.addEventListener('hashchange', () => location.reload());
  start();
})();
