// A small driver of headless Chromium over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands on the browser's descriptor 3, replies
// and events on 4, each a JSON text ended by a NUL byte), so that the
// browser tests need nothing beyond Debian's chromium and node. It offers
// what the tests use: pages, script evaluation, real mouse clicks and
// keys, file inputs, screenshots, media emulation and downloads.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The keys the tests press: their virtual key code and the text they type.
const KEYS = {
  Enter: [13, '\r'], Tab: [9], Escape: [27], F3: [114], ArrowLeft: [37], ArrowRight: [39], Home: [36], End: [35],
};
const MODIFIERS = { Alt: 1, Control: 2, Meta: 4, Shift: 8 };

export async function launch({ executablePath, args = [], userDataDir }) {
  const child = spawn(executablePath, [
    '--headless', '--remote-debugging-pipe', `--user-data-dir=${userDataDir}`, ...args, 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (data) => { stderr = (stderr + data).slice(-4000); });
  const commands = child.stdio[3];
  const replies = child.stdio[4];

  let next_id = 0;
  const pending = new Map();  // id -> { resolve, reject, method }
  const listeners = [];       // { sessionId, method, handler }
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = new Error(`chromium exited (${signal || code}): ${stderr.trim().split('\n').slice(-3).join(' | ')}`);
    for (const { reject } of pending.values()) reject(exited);
    pending.clear();
  });

  let buffered = Buffer.alloc(0);
  replies.on('data', (data) => {
    buffered = Buffer.concat([buffered, data]);
    for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
      const message = JSON.parse(buffered.subarray(0, end).toString());
      buffered = buffered.subarray(end + 1);
      if (message.id !== undefined) {
        const call = pending.get(message.id);
        pending.delete(message.id);
        if (!call) continue;
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
      } else {
        for (const l of [...listeners]) {
          if (l.method === message.method && l.sessionId === message.sessionId) l.handler(message.params);
        }
      }
    }
  });

  function send(method, params = {}, sessionId = undefined) {
    if (exited) return Promise.reject(exited);
    const id = ++next_id;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, method });
      commands.write(JSON.stringify(message) + '\0');
    });
  }
  function on(sessionId, method, handler) {
    const listener = { sessionId, method, handler };
    listeners.push(listener);
    return () => {
      const at = listeners.indexOf(listener);
      if (at >= 0) listeners.splice(at, 1);
    };
  }

  async function newPage() {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const call = (method, params) => send(method, params, sessionId);
    await call('Page.enable');
    await call('Runtime.enable');

    // The value of a function of the page, called with arguments that JSON carries.
    async function evaluate(fn, ...values) {
      const expression = `(${fn})(...${JSON.stringify(values)})`;
      const { result, exceptionDetails } = await call('Runtime.evaluate', {
        expression, awaitPromise: true, returnByValue: true, userGesture: true,
      });
      if (exceptionDetails) {
        throw new Error(exceptionDetails.exception?.description || exceptionDetails.text);
      }
      return result.value;
    }
    async function waitForFunction(fn, { timeout = 30000 } = {}, ...values) {
      for (const start = Date.now(); ; await sleep(25)) {
        if (await evaluate(fn, ...values)) return;
        if (Date.now() - start > timeout) throw new Error(`timed out waiting for ${fn}`);
      }
    }
    async function element(selector) {
      const { result } = await call('Runtime.evaluate', {
        expression: `document.querySelector(${JSON.stringify(selector)})`,
      });
      if (!result.objectId) throw new Error(`no element ${selector}`);
      return result.objectId;
    }

    return {
      on(event, handler) {
        if (event !== 'pageerror') throw new Error(`no event ${event}`);
        on(sessionId, 'Runtime.exceptionThrown', ({ exceptionDetails: d }) =>
          handler(new Error(d.exception?.description || d.text)));
      },
      async setViewport({ width, height }) {
        await call('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
      },
      async goto(url) {
        const loaded = new Promise((resolve) => {
          const off = on(sessionId, 'Page.loadEventFired', () => { off(); resolve(); });
        });
        const { errorText } = await call('Page.navigate', { url });
        if (errorText) throw new Error(`${url}: ${errorText}`);
        await loaded;
      },
      evaluate,
      waitForFunction,
      waitForSelector: (selector, options) =>
        waitForFunction((s) => document.querySelector(s) !== null, options, selector),
      // fn(element, ...values) in the page.
      $eval: (selector, fn, ...values) => evaluate(
        `(s, ...v) => (${fn})(document.querySelector(s), ...v)`, selector, ...values),
      // A press and release of the left button at the element's centre, as a person clicks.
      async click(selector) {
        const at = await evaluate((s) => {
          const e = document.querySelector(s);
          if (!e) return null;
          e.scrollIntoView({ block: 'center', inline: 'center' });
          const r = e.getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        }, selector);
        if (!at) throw new Error(`no element ${selector}`);
        for (const type of ['mousePressed', 'mouseReleased']) {
          await call('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
        }
      },
      // One file or several (or a folder, for an input that takes one).
      async uploadFile(selector, files) {
        await call('DOM.setFileInputFiles', { files: [].concat(files), objectId: await element(selector) });
      },
      // A key pressed and released where the focus is, as a person presses
      // it: a named key of KEYS or a letter, with modifiers held.
      async press(key, modifiers = []) {
        const [code, text] = KEYS[key] || [key.toUpperCase().charCodeAt(0), key];
        const held = modifiers.reduce((sum, name) => sum | MODIFIERS[name], 0);
        const typed = text !== undefined && (held & ~MODIFIERS.Shift) === 0 ? text : undefined;
        const base = { key, code: KEYS[key] ? key : 'Key' + key.toUpperCase(), windowsVirtualKeyCode: code, modifiers: held };
        await call('Input.dispatchKeyEvent', { ...base, type: typed ? 'keyDown' : 'rawKeyDown', text: typed });
        await call('Input.dispatchKeyEvent', { ...base, type: 'keyUp' });
      },
      // Text typed where the focus is.
      async type(text) {
        await call('Input.insertText', { text });
      },
      async select(selector, value) {
        await evaluate((s, v) => {
          const e = document.querySelector(s);
          e.value = v;
          e.dispatchEvent(new Event('input', { bubbles: true }));
          e.dispatchEvent(new Event('change', { bubbles: true }));
        }, selector, value);
      },
      async screenshot({ path }) {
        const { data } = await call('Page.captureScreenshot', { format: 'png' });
        fs.writeFileSync(path, Buffer.from(data, 'base64'));
      },
      async emulateMediaFeatures(features) {
        await call('Emulation.setEmulatedMedia', { features });
      },
      async close() {
        await send('Target.closeTarget', { targetId });
      },
    };
  }

  return {
    newPage,
    // The one download that action starts, saved in dir under the name the
    // page gives it: its name and path once the browser says it is complete.
    async download(dir, action, { timeout = 30000 } = {}) {
      await send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir, eventsEnabled: true });
      let name = null;
      const stops = [];
      const done = new Promise((resolve, reject) => {
        stops.push(on(undefined, 'Browser.downloadWillBegin', (e) => { name = e.suggestedFilename; }));
        stops.push(on(undefined, 'Browser.downloadProgress', (e) => {
          if (e.state === 'completed') resolve();
          else if (e.state === 'canceled') reject(new Error(`download of ${name} canceled`));
        }));
        const timer = setTimeout(() => reject(new Error('no download')), timeout);
        stops.push(() => clearTimeout(timer));
      });
      try {
        await action();
        await done;
      } finally {
        for (const stop of stops) stop();
      }
      return { name, path: `${dir}/${name}` };
    },
    async close() {
      if (exited) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      send('Browser.close').catch(() => {});
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await gone;
      clearTimeout(timer);
    },
  };
}
