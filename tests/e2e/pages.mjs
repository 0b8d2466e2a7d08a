// The agent's sign-in and clock-in pages as the employee uses them in Chromium, shared by the
// end-to-end run and the demo's check.
import assert from 'node:assert/strict';

export async function signInAt(context, url, email, password, shotFile) {
  const page = await context.newPage();
  assert.equal((await page.goto(url)).status(), 200);
  await page.fill('#email', email);
  await page.fill('#password', password);
  if (shotFile) await page.screenshot({ path: shotFile });
  await page.click('#btn');
  await page.waitForFunction(() => document.getElementById('msg').classList.contains('success'), null, { timeout: 60000 });
  assert.equal(await page.textContent('#msg'), 'Login successful! You can close this tab. Tavrin is running in your system tray.');
  await page.close();
}

// Chooses a location whose mode is secure on the clock-in page at `url`.
export async function clockInSecureAt(context, url, location, shotFile) {
  const page = await context.newPage();
  assert.equal((await page.goto(url)).status(), 200);
  await page.locator('.row').first().waitFor({ timeout: 60000 });
  await page.locator('.row', { hasText: location }).click();
  if (shotFile) await page.screenshot({ path: shotFile });
  await page.click('#btn');
  await page.waitForFunction(() => document.getElementById('msg').classList.contains('success'), null, { timeout: 60000 });
  assert.equal(await page.textContent('#msg'), 'Clocked in! Secure Mode is now active. You can close this tab.');
  await page.close();
}
