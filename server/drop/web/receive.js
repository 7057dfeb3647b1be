'use strict';
// The receive page: looks whether the drop is there (HEAD takes nothing), and only when the
// button is pressed downloads it, opens it with the key from the link's fragment (or, for a link
// without one, the key pasted into its field) and saves it: a file as itself, a bundle as its
// tar, a text secret kept on the page until "Reveal".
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

  const ASK_AGAIN = 'Ask the sender to send it again.';
  const TRY_LATER = 'Nothing was downloaded: reload this page in a while to try again.';
  const RELOAD_TO_SEE = 'Reload this page to see whether the drop is still there; if it is gone, ask the sender to send it again.';

  // A failure with what the reader can do about it; `keyRefused` when the drop is still there
  // for another key.
  class Trouble extends Error {
    constructor(message, advice, keyRefused = false) {
      super(message);
      this.advice = advice;
      this.keyRefused = keyRefused;
    }
  }

  // The key in `text`: a key, or a whole link whose key is after "#"; null when there is none.
  function keyIn(text) {
    const hash = text.indexOf('#');
    let key = hash >= 0 ? text.slice(hash + 1) : text;
    try {
      key = decodeURIComponent(key.trim());
    } catch (e) {
      // kept as it is: the decoder below refuses it
    }
    try {
      return F.keyFromText(key);
    } catch (e) {
      return null;
    }
  }

  function keyOfLink() {
    if (location.hash.length <= 1) return { problem: 'This link has no key (the part after "#").' };
    const key = keyIn(location.hash);
    return key ? { key } : { problem: 'The key in this link is malformed: perhaps it was not copied whole.' };
  }

  async function look() {
    let answer;
    try {
      answer = await fetch(downloadUrl, { method: 'HEAD', cache: 'no-store', credentials: 'omit' });
    } catch (e) {
      throw new Trouble('The server cannot be reached.', TRY_LATER);
    }
    if (answer.status === 404) {
      throw new Trouble('There is no drop here: it was never stored, has been downloaded already, has expired or was revoked.', ASK_AGAIN);
    }
    if (answer.status !== 200) throw new Trouble(`The server answered ${answer.status} ${answer.statusText}.`, TRY_LATER);
    const size = Number(answer.headers.get('Korvel-Size') ?? answer.headers.get('Content-Length') ?? NaN);
    return {
      size: Number.isFinite(size) ? size : null,
      format: answer.headers.get('Korvel-Format'),
      expires: Date.parse(answer.headers.get('Korvel-Expires') ?? ''),
    };
  }

  // What the drop will be once opened, as far as its format tells before it is.
  // Sealed text holds a file or a text secret, which only opening tells apart.
  function presence(drop) {
    if (drop.size === null) return 'The drop is there.';
    const file = F.fileSizeOf(drop.format, drop.size);
    if (file === null) return `The drop is there: ${P.size(drop.size)} sealed.`;
    const orText = String(drop.format) === '1' ? 'a text secret, or ' : '';
    return `The drop is there: ${orText}a file of about ${P.size(file)} (${P.size(drop.size)} sealed).`;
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
    const headers = {};
    if (key.length === 32) headers['Korvel-Claim'] = await F.claimToken(key);
    P.status('Downloading…');
    let answer;
    try {
      answer = await fetch(downloadUrl, { headers, cache: 'no-store', credentials: 'omit' });
    } catch (e) {
      throw new Trouble('The connection to the server failed.', RELOAD_TO_SEE);
    }
    if (answer.status === 403) {
      throw new Trouble('Wrong key for this drop; it is still there.',
        'Check that you copied the whole link, and paste it or its key here.', true);
    }
    if (answer.status === 404) throw new Trouble('The drop is gone: it has been downloaded already, has expired or was revoked.', ASK_AGAIN);
    if (answer.status !== 200) throw new Trouble(`The server answered ${answer.status} ${answer.statusText}.`, RELOAD_TO_SEE);

    try {
      return await openDrop(answer.body.getReader(), key, size);
    } catch (error) {
      const what = error instanceof TypeError ? 'The download broke off.' : error.message;
      throw new Trouble(`${what} The drop was downloaded, so it is gone from the server.`, ASK_AGAIN);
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
    if (first !== null && F.isV2(first)) return openChunked(reader, key);
    const opened = await F.openV1(new TextDecoder().decode(await reader.read(Infinity)), key);
    if (opened.text !== undefined) {
      holdSecret(opened.text);
      return 'Opened a text secret: press "Reveal" to show it.';
    }
    const sink = await sinkFor(opened.name, opened.data.length);
    await sink.write(opened.data);
    await sink.close();
    return sink.done;
  }

  async function openChunked(reader, key) {
    let sink;
    let bundle = null;
    await F.openV2(reader, key, async (file) => {
      bundle = file.bundle;
      const name = bundle ? tarName(file.name) : file.name;
      const what = P.shownName(F.baseName(name)) + (bundle ? `, ${filesIn(bundle)}` : '');
      P.status(`Opening ${what}, ${P.size(file.size)}…`);
      sink = await sinkFor(name, file.size);
      return sink;
    });
    return bundle ? `${sink.done} It is a tar archive of ${filesIn(bundle)}; unpack it to get them.` : sink.done;
  }

  // A bundle is saved as the tar it is, whatever name its sender gave it.
  const tarName = (name) => (name.toLowerCase().endsWith('.tar') ? name : name + '.tar');
  const filesIn = (bundle) => (bundle.files === null ? 'files' : P.counted(bundle.files, 'file'));

  // A text secret stays off the page until "Reveal" is pressed, and never goes into the title
  // or the address.
  let secret = '';
  function showSecret(shown) {
    $('secret').textContent = shown ? secret : '';
    $('secret').hidden = !shown;
    $('reveal').textContent = shown ? 'Hide' : 'Reveal';
    $('reveal').setAttribute('aria-expanded', String(shown));
  }
  function holdSecret(text) {
    secret = text;
    showSecret(false);
    $('secret-box').hidden = false;
    $('reveal').onclick = () => showSecret($('secret').hidden);
    $('copy-secret').onclick = () => P.copy(secret, () => {
      showSecret(true);
      window.getSelection().selectAllChildren($('secret'));
    }, 'secret');
  }

  // An error state: the drop's text and buttons go, and the page says what went wrong and what
  // to do next.
  function trouble(problem, advice) {
    P.progressDone();
    $('receive-box').hidden = true;
    P.status(problem, true);
    $('advice').textContent = advice;
    $('advice').hidden = false;
  }

  // Asks for the key in a field, the button waiting until one is given.
  function askKey(problem) {
    $('receive').hidden = true;
    $('key-problem').textContent = problem;
    $('key').value = '';
    $('key-form').hidden = false;
  }

  // Ready to download with `key`: only the button that does it is offered.
  function ready(key) {
    $('key-form').hidden = true;
    $('receive').hidden = false;
    $('receive').disabled = false;
    $('receive').onclick = async () => {
      $('receive').disabled = true;
      try {
        const done = await receive(key, drop.size);
        P.progressDone();
        $('saved').textContent = done;
        P.status(done);
        P.reveal('result', 'result-heading');
      } catch (error) {
        if (error.keyRefused) {
          // Nothing was taken: another key may still open it.
          P.status(error.message, true);
          askKey(error.advice);
          $('key').focus();
          return;
        }
        trouble(error.message, error.advice ?? RELOAD_TO_SEE);
      }
    };
  }

  $('key-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('key').value.trim();
    const other = /\/d\/([^/#?]+)/.exec(text);
    if (other && decodeURIComponent(other[1]) !== id) {
      $('key-problem').textContent = 'That is the link of another drop: open that link itself.';
      return;
    }
    const key = keyIn(text);
    if (key === null) {
      $('key-problem').textContent = 'That is not a whole key: it is 44 characters, the part of the link after "#".';
      return;
    }
    P.status('');
    ready(key);
    $('receive').focus();
  });

  let drop = null;
  async function start() {
    $('receive-box').hidden = false;
    const link = keyOfLink();
    try {
      drop = await look();
    } catch (error) {
      trouble(error.message, error.advice);
      return;
    }
    $('presence').textContent = presence(drop);
    $('kept').textContent = P.keptUntil(drop.expires, 'It is');
    $('kept').hidden = $('kept').textContent === '';
    if (!canPick) {
      if (drop.size !== null && drop.size > MEMORY_LIMIT) {
        $('receive').hidden = true;
        $('limit-note').textContent = `This browser can only hold files up to ${P.size(MEMORY_LIMIT)} in memory. Use the command line: ${commandLine}.`;
        return;
      }
      $('limit-note').textContent = `This browser holds the file in memory before saving it, which works up to ${P.size(MEMORY_LIMIT)}; beyond that, use the command line: ${commandLine}.`;
    }
    if (link.key) ready(link.key);
    else askKey(`${link.problem} Paste the key, or the whole link, here.`);
  }

  // A changed fragment is another key: start over with it.
  window.addEventListener('hashchange', () => location.reload());
  start();
})();
