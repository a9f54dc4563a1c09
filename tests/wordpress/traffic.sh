# Benign traffic of a visitor and of the site's administrator against the
# server on `port`, checking each answer; sourced after site.sh.

tiny_png='iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='

visitor_traffic() {
  expect_page 200 "$wp_title" GET /
  expect_page 200 "Hello world!" GET "/?p=1"
  expect_page 200 "Hello world!" GET "/?s=hello"
  expect_page 200 "<rss" GET "/?feed=rss2"
  expect_page 200 "" GET "/?page_id=2"
  # The scheduled jobs, as a system cron line runs them.
  expect_page 200 "" GET "/wp-cron.php?doing_wp_cron=$(date +%s)"
  # A visitor's comment: WordPress answers with a redirect to the post.
  expect_page 302 "" POST /wp-comments-post.php --data-urlencode "comment_post_ID=1" \
    --data-urlencode "author=Visiting Reader" --data-urlencode "email=reader@example.invalid" \
    --data-urlencode "url=" --data-urlencode "comment=A kind word about this first post." \
    --data-urlencode "comment_parent=0"
  [ "$(sql "SELECT COUNT(*) FROM wp_comments WHERE comment_author='Visiting Reader'")" -ge 1 ] ||
    fail "the visitor's comment is not in the database"
}

admin_traffic() {
  site_login
  local screen nonce
  for screen in "/wp-admin/|Dashboard" "/wp-admin/edit.php|Posts" "/wp-admin/post-new.php|" \
    "/wp-admin/upload.php|Media Library" "/wp-admin/edit-comments.php|Comments" \
    "/wp-admin/plugins.php|Plugins" "/wp-admin/users.php|Users" "/wp-admin/profile.php|Profile" \
    "/wp-admin/options-general.php|General Settings" "/wp-admin/themes.php|Themes"; do
    expect_page 200 "${screen#*|}" GET "${screen%%|*}"
  done
  # The dashboard's heartbeat through admin-ajax.php.
  expect_page 200 "" GET /wp-admin/
  nonce=$(grep -o 'heartbeatSettings = {"nonce":"[0-9a-f]*"' "$work/body" | grep -o '[0-9a-f]\{10\}')
  [ -n "$nonce" ] || fail "the dashboard carries no heartbeat nonce"
  expect_page 200 '"server_time"' POST /wp-admin/admin-ajax.php --data-urlencode "action=heartbeat" \
    --data-urlencode "_nonce=$nonce" --data-urlencode "screen_id=dashboard" --data-urlencode "has_focus=true" \
    --data-urlencode "interval=60"
  # A media upload through the browser uploader form, with its nonce.
  expect_page 200 "" GET "/wp-admin/media-new.php?browser-uploader"
  nonce=$(form_field _wpnonce)
  [ -n "$nonce" ] || fail "media-new.php has no nonce"
  echo "$tiny_png" | base64 -d >"$work/e2e-pixel.png"
  expect_page 302 "" POST /wp-admin/media-new.php -F "async-upload=@$work/e2e-pixel.png;type=image/png" \
    -F "html-upload=Upload" -F "post_id=0" -F "_wpnonce=$nonce" -F "_wp_http_referer=/wp-admin/media-new.php"
  [ -n "$(find "$site/wp-content/uploads" -name 'e2e-pixel*.png' -print -quit)" ] ||
    fail "the uploaded file is not under wp-content/uploads"
  [ "$(sql "SELECT COUNT(*) FROM wp_posts WHERE post_type='attachment' AND post_title='e2e-pixel'")" -ge 1 ] ||
    fail "the upload has no attachment row"
  # Saving the general settings through their form.
  expect_page 200 "" GET /wp-admin/options-general.php
  nonce=$(form_field _wpnonce)
  expect_page 302 "" POST /wp-admin/options.php --data-urlencode "option_page=general" \
    --data-urlencode "action=update" --data-urlencode "_wpnonce=$nonce" \
    --data-urlencode "_wp_http_referer=/wp-admin/options-general.php" \
    --data-urlencode "blogname=$wp_title" --data-urlencode "blogdescription=Notes from the test bench" \
    --data-urlencode "new_admin_email=admin@example.invalid" --data-urlencode "timezone_string=UTC" \
    --data-urlencode "date_format=F j, Y" --data-urlencode "time_format=g:i a" --data-urlencode "start_of_week=1"
  [ "$(sql "SELECT option_value FROM wp_options WHERE option_name='blogdescription'")" = "Notes from the test bench" ] ||
    fail "the settings form did not save the tagline"
  # A post published through the REST API with the editor's nonce.
  expect_page 200 "" GET /wp-admin/post-new.php
  nonce=$(grep -o 'wpApiSettings = {[^}]*"nonce":"[0-9a-f]*"' "$work/body" | sed 's/.*"nonce":"\([0-9a-f]*\)"/\1/')
  [ -n "$nonce" ] || nonce=$(grep -o 'createNonceMiddleware( "[0-9a-f]*" )' "$work/body" | grep -o '[0-9a-f]\{10\}')
  [ -n "$nonce" ] || fail "post-new.php carries no REST nonce"
  expect_page 201 "" POST "/?rest_route=/wp/v2/posts" -H "X-WP-Nonce: $nonce" -H "Content-Type: application/json" \
    --data '{"title":"Second post","content":"<!-- wp:paragraph --><p>Written through the REST API.</p><!-- /wp:paragraph -->","status":"publish"}'
  expect_page 200 "Second post" GET "/?s=Second"
}
