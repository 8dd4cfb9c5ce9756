// Every call to the server goes through here. The session lives only in the cookies the server
// sets (HttpOnly), so requests carry no token of their own.

const REFRESH_PATH = '/api/v1/public/auth/refresh';

// The server answered with an error status; `serverText` is its own (translated) message.
export class ApiError extends Error {
  constructor(status, serverText) {
    super(serverText || `HTTP ${status}`);
    this.status = status;
    this.serverText = serverText;
  }
}

// No answer at all: the server is down or the network is gone.
export class NetworkError extends Error {}

// The session is over and could not be renewed; `serverText` says why when the server did.
export class SessionEnded extends Error {
  constructor(serverText = '') {
    super(serverText || 'session ended');
    this.serverText = serverText;
  }
}

async function readJson(response) {
  if (!(response.headers.get('Content-Type') || '').includes('application/json')) return null;
  try {
    return await response.json();
  } catch {
    return null;
  }
}

function messageOf(data) {
  if (data && typeof data.error === 'string') return data.error;
  if (data && typeof data.message === 'string') return data.message;
  return '';
}

function urlFor(path, query) {
  const url = new URL(path, window.location.origin);
  for (const [name, value] of Object.entries(query || {})) url.searchParams.set(name, value);
  return url;
}

// One request; resolves with the JSON answer or rejects with ApiError or NetworkError.
export async function request(method, path, { query, body } = {}) {
  const init = {
    method,
    credentials: 'same-origin',
    cache: 'no-cache',
    headers: { Accept: 'application/json' },
  };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(urlFor(path, query), init);
  } catch {
    throw new NetworkError('network failure');
  }
  const data = await readJson(response);
  // Unknown API paths end in the page's own HTML: that is no answer either.
  if (!response.ok || data === null) throw new ApiError(response.status, messageOf(data));
  return data;
}

let refreshing = null;

// Requests that fail together wait for one renewal.
function renewSession() {
  refreshing ??= request('POST', REFRESH_PATH)
    .catch((error) => {
      throw error instanceof ApiError ? new SessionEnded(error.serverText) : error;
    })
    .finally(() => {
      refreshing = null;
    });
  return refreshing;
}

const isUnauthorized = (error) => error instanceof ApiError && error.status === 401;

// For routes behind the access guard, which the page asks only for a session it knows of (the
// is_authenticated cookie at start, or a sign-in since): an expired access token is renewed
// once and the request sent again; a second refusal ends the session.
export async function guardedRequest(method, path, options) {
  try {
    return await request(method, path, options);
  } catch (error) {
    if (!isUnauthorized(error)) throw error;
  }
  await renewSession();
  try {
    return await request(method, path, options);
  } catch (error) {
    throw isUnauthorized(error) ? new SessionEnded() : error;
  }
}
